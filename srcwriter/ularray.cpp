// ularray module: growable array of unsigned 32-bit values.
#include "ularray.h"

#include "array.hpp"

KZV_DEFINE_ARRAY(ula, ULongArray, uint32_t)
