// larray module: growable array of signed 32-bit values.
#include "larray.h"

#include "array.hpp"

KZV_DEFINE_ARRAY(la, LongArray, int32_t)
