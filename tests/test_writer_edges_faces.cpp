// Edges and faces through the public interface into real files: identifiers,
// the optimized SetEdge records, the SetFace records with reversed edges and
// holes, references, and the context rules.
#include "definitions_test_util.h"

using namespace kzvtest;

namespace {

// World 0.05 maps to the file coordinate 1 with the default options.
constexpr double kStep = 0.05;

// An edge (0, 0) -> (1, 0): one 3-bit segment of one step.
int32_t unitEdge(KZV_File* fl) {
  int32_t id = -1;
  EXPECT_EQ(KZV_beginSetEdge(fl, &id, 0, 0), 0);
  EXPECT_EQ(KZV_vertexSetEdge(fl, kStep, 0), 0);
  EXPECT_EQ(KZV_endSetEdge(fl), 0);
  return id;
}

}  // namespace

TEST(WriterEdges, IdentifiersCountFromOne) {
  ScratchFile f;
  EXPECT_EQ(unitEdge(f.fl()), 1);
  EXPECT_EQ(unitEdge(f.fl()), 2);
  // Each record's three pending code bits are completed by the next byte.
  EXPECT_EQ(f.closeAndBody(), body("50 3B 00 00 01 03 01 00 3B 00 00 01 03 01 00"));
}

TEST(WriterEdges, LargestIdentifierThenLimit) {
  ScratchFile f;
  f.fl()->edge.next_id = 0x1FFFFE;
  EXPECT_EQ(unitEdge(f.fl()), 0x1FFFFE);
  EXPECT_EQ(KZV_edge(f.fl(), 0x1FFFFE), 0);
  int32_t id = 5;
  EXPECT_EQ(KZV_beginSetEdge(f.fl(), &id, 0, 0), -1);
  expectError(f.fl(), KZV_ERR_LIMITS, "Too many defined edges");
  EXPECT_EQ(id, 5);
  EXPECT_EQ(KZV_vertexSetEdge(f.fl(), 0, 0), -1);  // nothing was opened
  expectError(f.fl(), KZV_ERR_CONTEXT, "Function is invalid outside edge definition");
}

TEST(WriterEdges, ThreeVerticesMakeOneThreeBitSegment) {
  ScratchFile f;
  int32_t id = 0;
  ASSERT_EQ(KZV_beginSetEdge(f.fl(), &id, 0, 0), 0);
  ASSERT_EQ(KZV_vertexSetEdge(f.fl(), kStep, 0), 0);
  ASSERT_EQ(KZV_vertexSetEdge(f.fl(), kStep, kStep), 0);
  ASSERT_EQ(KZV_endSetEdge(f.fl()), 0);
  // Start (0, 0), one segment of size 3 with the codes 000 010.
  EXPECT_EQ(f.closeAndBody(), body("50 3B 00 00 01 03 02 08"));
}

TEST(WriterEdges, RepeatedVerticesAreDropped) {
  ScratchFile f;
  KZV_File* fl = f.fl();
  int32_t id = 0;
  ASSERT_EQ(KZV_beginSetEdge(fl, &id, 0, 0), 0);
  EXPECT_EQ(KZV_vertexSetEdge(fl, 0.01, 0), -2);  // 0.2 file units: rounds to the start
  EXPECT_EQ(KZV_vertexSetEdge(fl, kStep, 0), 0);
  EXPECT_EQ(KZV_vertexSetEdge(fl, 0.06, 0), -2);  // 1.2 rounds to the last vertex
  EXPECT_EQ(KZV_vertexSetEdge(fl, kStep, kStep), 0);
  expectNoError(fl);
  ASSERT_EQ(KZV_endSetEdge(fl), 0);
  EXPECT_EQ(f.closeAndBody(), body("50 3B 00 00 01 03 02 08"));
}

TEST(WriterEdges, OptimizerSplitsIntoSegments) {
  ScratchFile f;
  KZV_File* fl = f.fl();
  int32_t id = 0;
  ASSERT_EQ(KZV_beginSetEdge(fl, &id, 0, 0), 0);
  for (int i = 1; i <= 10; ++i) ASSERT_EQ(KZV_vertexSetEdge(fl, i * kStep, 0), 0);
  // 110 file units: a step of 100 after ten unit steps.
  ASSERT_EQ(KZV_vertexSetEdge(fl, 110 / 20.48, 0), 0);
  ASSERT_EQ(KZV_endSetEdge(fl), 0);
  // Ten 3-bit codes 0 (30 bits in four bytes), then one 16-bit step.
  EXPECT_EQ(f.closeAndBody(), body("50 3B 00 00 02 03 0A 00 00 00 00 10 01 64 00"));
}

TEST(WriterEdges, FirstVertexSetsTheMainPointSize) {
  ScratchFile f;
  KZV_File* fl = f.fl();
  int32_t id = 0;
  ASSERT_EQ(KZV_beginSetEdge(fl, &id, 50, 0), 0);  // (1024, 0) needs 24
  ASSERT_EQ(KZV_vertexSetEdge(fl, 50 + kStep, 0), 0);
  ASSERT_EQ(KZV_endSetEdge(fl), 0);
  EXPECT_EQ(unitEdge(fl), 2);  // back down to 16
  EXPECT_EQ(f.closeAndBody(),
            body("51 3B 40 00 00 01 03 01 00 50 3B 00 00 01 03 01 00"));
}

TEST(WriterEdges, NestingAndOutsideErrors) {
  ScratchFile f;
  KZV_File* fl = f.fl();
  EXPECT_EQ(KZV_vertexSetEdge(fl, 0, 0), -1);
  expectError(fl, KZV_ERR_CONTEXT, "Function is invalid outside edge definition");
  EXPECT_EQ(KZV_endSetEdge(fl), -1);
  expectError(fl, KZV_ERR_CONTEXT, "Function is invalid outside edge definition");

  int32_t id = 0;
  ASSERT_EQ(KZV_beginSetEdge(fl, &id, 0, 0), 0);
  int32_t other = 77;
  EXPECT_EQ(KZV_beginSetEdge(fl, &other, 1, 1), -1);
  expectError(fl, KZV_ERR_CONTEXT, "Edges cannot be nested");
  EXPECT_EQ(other, 77);
  ASSERT_EQ(KZV_vertexSetEdge(fl, kStep, 0), 0);  // the open edge goes on
  ASSERT_EQ(KZV_endSetEdge(fl), 0);
  EXPECT_EQ(unitEdge(fl), 2);
}

TEST(WriterEdges, ReferencesCheckTheirIdentifiers) {
  ScratchFile f;
  KZV_File* fl = f.fl();
  EXPECT_EQ(unitEdge(fl), 1);
  EXPECT_EQ(unitEdge(fl), 2);
  int32_t open = 0;
  ASSERT_EQ(KZV_beginSetEdge(fl, &open, 0, 0), 0);  // edge 3, still open
  EXPECT_EQ(KZV_edge(fl, 0), -1);
  expectError(fl, KZV_ERR_PARAM, "Invalid edge identifier");
  EXPECT_EQ(KZV_edge(fl, 4), -1);
  EXPECT_EQ(KZV_edge(fl, -1), -1);
  EXPECT_EQ(KZV_edgeRange(fl, 1, 4), -1);
  expectError(fl, KZV_ERR_PARAM, "Invalid edge identifier");
  EXPECT_EQ(KZV_edgeRange(fl, 0, 1), -1);
  EXPECT_EQ(KZV_edge(fl, 3), 0);
  EXPECT_EQ(KZV_edgeRange(fl, 3, 1), 0);
  ASSERT_EQ(KZV_vertexSetEdge(fl, kStep, 0), 0);
  ASSERT_EQ(KZV_endSetEdge(fl), 0);
  EXPECT_EQ(f.closeAndBody(),
            body("50 3B 00 00 01 03 01 00 3B 00 00 01 03 01 00 3B 00 00 01 03 01 00",
                 "3D 03 3E 03 01"));
}

// An edge ended with no vertex besides its first used to keep its identifier
// but write nothing, so a reader numbering edges by their definitions gave
// every later edge the number of the one before it. A placeholder definition
// (the first vertex and one zero step) keeps the numbering aligned.
TEST(WriterEdges, EmptyEdgeWritesAPlaceholder) {
  ScratchFile f;
  KZV_File* fl = f.fl();
  int32_t id = 0;
  ASSERT_EQ(KZV_beginSetEdge(fl, &id, 0, 0), 0);
  EXPECT_EQ(id, 1);
  EXPECT_EQ(KZV_vertexSetEdge(fl, 0, 0), -2);
  EXPECT_EQ(KZV_endSetEdge(fl), -2);
  expectNoError(fl);
  ASSERT_EQ(KZV_beginSetEdge(fl, &id, 0, 0), 0);
  EXPECT_EQ(id, 2);
  ASSERT_EQ(KZV_vertexSetEdge(fl, kStep, 0), 0);
  ASSERT_EQ(KZV_vertexSetEdge(fl, kStep, kStep), 0);
  ASSERT_EQ(KZV_endSetEdge(fl), 0);
  // Placeholder: start (0, 0), one segment of size 6 holding the step (0, 0),
  // whose six zero bits the next code completes.
  EXPECT_EQ(f.closeAndBody(), body("50 3B 00 00 01 06 01 00 3B 00 00 01 03 02 08"));
}

// Edge definitions inside a shape definition used to be written to the main
// stream while the shape's working state held its pending byte, out of order.
TEST(WriterEdges, DefinitionsRefusedInsideShape) {
  ScratchFile f;
  KZV_File* fl = f.fl();
  int32_t edge = 0;
  ASSERT_EQ(KZV_beginSetEdge(fl, &edge, 0, 0), 0);
  ASSERT_EQ(KZV_vertexSetEdge(fl, kStep, 0), 0);
  uint32_t shape = 0;
  ASSERT_EQ(KZV_beginSetShape(fl, 1, 1, &shape), 0);
  EXPECT_EQ(KZV_endSetEdge(fl), -1);
  expectError(fl, KZV_ERR_CONTEXT, kInShape);
  int32_t other = 77;
  EXPECT_EQ(KZV_beginSetEdge(fl, &other, 0, 0), -1);
  expectError(fl, KZV_ERR_CONTEXT, kInShape);
  EXPECT_EQ(other, 77);
  EXPECT_EQ(KZV_vertexSetEdge(fl, kStep, kStep), 0);  // collecting writes nothing
  EXPECT_EQ(KZV_edge(fl, 1), 0);                      // references are part of the shape
  ASSERT_EQ(KZV_endSetShape(fl), 0);
  ASSERT_EQ(KZV_endSetEdge(fl), 0);  // the refused end left the edge open
  EXPECT_EQ(unitEdge(fl), 2);
  EXPECT_EQ(f.closeAndBody(),
            body("50 6F 14 14 3D 01 70 3B 00 00 01 03 02 08 3B 00 00 01 03 01 00"));
}

TEST(WriterFaces, ReversedEdgesAndHoles) {
  ScratchFile f;
  KZV_File* fl = f.fl();
  for (int32_t e = 1; e <= 3; ++e) EXPECT_EQ(unitEdge(fl), e);
  uint32_t face = 99;
  ASSERT_EQ(KZV_beginSetFace(fl, &face), 0);
  EXPECT_EQ(face, 0u);
  EXPECT_EQ(KZV_edgeSetFace(fl, 1, 0), 0);
  EXPECT_EQ(KZV_edgeSetFace(fl, 2, 2), 0);  // any non-zero value reverses
  ASSERT_EQ(KZV_endSetFace(fl), 0);
  ASSERT_EQ(KZV_beginSetFace(fl, &face), 0);
  EXPECT_EQ(face, 1u);
  EXPECT_EQ(KZV_edgeSetFace(fl, 3, 0), 0);
  EXPECT_EQ(KZV_holeSetFace(fl, 0), 0);
  ASSERT_EQ(KZV_endSetFace(fl), 0);
  ASSERT_EQ(KZV_face(fl, 1), 0);
  EXPECT_EQ(f.closeAndBody(),
            body("50 3B 00 00 01 03 01 00 3B 00 00 01 03 01 00 3B 00 00 01 03 01 00 "
                 "3C 02 01 7E 00 3C 01 03 01 00",
                 "3F 01"));
}

TEST(WriterFaces, EmptyFaceAndReferenceToTheOpenFace) {
  ScratchFile f;
  KZV_File* fl = f.fl();
  uint32_t face = 99;
  ASSERT_EQ(KZV_beginSetFace(fl, &face), 0);
  EXPECT_EQ(KZV_face(fl, 0), 0);  // below next_id, though still being defined
  EXPECT_EQ(KZV_face(fl, 1), -1);
  expectError(fl, KZV_ERR_PARAM, "Invalid face identifier");
  ASSERT_EQ(KZV_endSetFace(fl), 0);
  EXPECT_EQ(f.closeAndBody(), body("3C 00 00", "3F 00"));
}

TEST(WriterFaces, IdentifierChecks) {
  ScratchFile f;
  KZV_File* fl = f.fl();
  EXPECT_EQ(unitEdge(fl), 1);
  int32_t open = 0;
  ASSERT_EQ(KZV_beginSetEdge(fl, &open, 0, 0), 0);  // edge 2, still open
  uint32_t face = 0;
  ASSERT_EQ(KZV_beginSetFace(fl, &face), 0);
  EXPECT_EQ(KZV_holeSetFace(fl, 0), -1);  // face 0 is the open one: no hole yet
  expectError(fl, KZV_ERR_PARAM, "Invalid face identifier");
  EXPECT_EQ(KZV_edgeSetFace(fl, 0, 0), -1);
  expectError(fl, KZV_ERR_PARAM, "Invalid edge identifier");
  EXPECT_EQ(KZV_edgeSetFace(fl, 3, 1), -1);
  expectError(fl, KZV_ERR_PARAM, "Invalid edge identifier");
  EXPECT_EQ(KZV_edgeSetFace(fl, 2, 0), 0);  // the open edge is accepted
  ASSERT_EQ(KZV_endSetFace(fl), 0);

  ASSERT_EQ(KZV_beginSetFace(fl, &face), 0);
  EXPECT_EQ(face, 1u);
  EXPECT_EQ(KZV_holeSetFace(fl, 1), -1);  // its own identifier
  EXPECT_EQ(KZV_holeSetFace(fl, 2), -1);
  expectError(fl, KZV_ERR_PARAM, "Invalid face identifier");
  EXPECT_EQ(KZV_holeSetFace(fl, 0), 0);
  EXPECT_EQ(KZV_holeSetFace(fl, 0), 0);  // holes may repeat
  ASSERT_EQ(KZV_endSetFace(fl), 0);
  EXPECT_EQ(f.closeAndBody(),
            body("50 3B 00 00 01 03 01 00 3C 01 02 00 3C 00 02 00 00"));
}

TEST(WriterFaces, NestingAndOutsideErrors) {
  ScratchFile f;
  KZV_File* fl = f.fl();
  const char* outside = "Function is invalid outside face definition";
  EXPECT_EQ(KZV_edgeSetFace(fl, 1, 0), -1);
  expectError(fl, KZV_ERR_CONTEXT, outside);
  EXPECT_EQ(KZV_holeSetFace(fl, 0), -1);
  expectError(fl, KZV_ERR_CONTEXT, outside);
  EXPECT_EQ(KZV_endSetFace(fl), -1);
  expectError(fl, KZV_ERR_CONTEXT, outside);

  uint32_t face = 0;
  ASSERT_EQ(KZV_beginSetFace(fl, &face), 0);
  uint32_t other = 77;
  EXPECT_EQ(KZV_beginSetFace(fl, &other), -1);
  expectError(fl, KZV_ERR_CONTEXT, "Faces cannot be nested");
  EXPECT_EQ(other, 77u);
  ASSERT_EQ(KZV_endSetFace(fl), 0);
  EXPECT_EQ(unitEdge(fl), 1);
  EXPECT_EQ(KZV_edgeSetFace(fl, 1, 0), -1);  // after the end
  expectError(fl, KZV_ERR_CONTEXT, outside);
}

TEST(WriterFaces, LargestIdentifierThenLimit) {
  ScratchFile f;
  f.fl()->face.next_id = 0x3FFFFF;
  uint32_t face = 0;
  ASSERT_EQ(KZV_beginSetFace(f.fl(), &face), 0);
  EXPECT_EQ(face, 0x3FFFFFu);
  ASSERT_EQ(KZV_endSetFace(f.fl()), 0);
  EXPECT_EQ(KZV_face(f.fl(), 0x3FFFFF), 0);
  EXPECT_EQ(KZV_beginSetFace(f.fl(), &face), -1);
  expectError(f.fl(), KZV_ERR_LIMITS, "Too many defined faces");
}

// As for edges: a SetFace record written while a shape definition holds the
// main stream would land out of order.
TEST(WriterFaces, DefinitionsRefusedInsideShape) {
  ScratchFile f;
  KZV_File* fl = f.fl();
  uint32_t face = 0;
  ASSERT_EQ(KZV_beginSetFace(fl, &face), 0);
  uint32_t shape = 0;
  ASSERT_EQ(KZV_beginSetShape(fl, 1, 1, &shape), 0);
  EXPECT_EQ(KZV_endSetFace(fl), -1);
  expectError(fl, KZV_ERR_CONTEXT, kInShape);
  EXPECT_EQ(KZV_holeSetFace(fl, 0), -1);  // still open: face 0 cannot be its own hole
  expectError(fl, KZV_ERR_PARAM, "Invalid face identifier");
  EXPECT_EQ(KZV_face(fl, 0), 0);
  ASSERT_EQ(KZV_endSetShape(fl), 0);
  ASSERT_EQ(KZV_endSetFace(fl), 0);

  ASSERT_EQ(KZV_beginSetShape(fl, 1, 1, &shape), 0);
  uint32_t other = 77;
  EXPECT_EQ(KZV_beginSetFace(fl, &other), -1);
  expectError(fl, KZV_ERR_CONTEXT, kInShape);
  EXPECT_EQ(other, 77u);
  ASSERT_EQ(KZV_endSetShape(fl), 0);
  EXPECT_EQ(f.closeAndBody(), body("50 6F 14 14 3F 00 70 3C 00 00 6F 14 14 70"));
}
