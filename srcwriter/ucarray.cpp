// ucarray module: growable array of unsigned 8-bit values.
#include "ucarray.h"

#include "array.hpp"

KZV_DEFINE_ARRAY(uca, UCharArray, uint8_t)
