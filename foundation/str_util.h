// Strings, paths and conversions: the text and path conventions of the whole program.
// Umbrella header; each part lives in its own header.
#pragma once

#include "foundation/encodings.h"
#include "foundation/file_time.h"
#include "foundation/path_util.h"
#include "foundation/random_bytes.h"
#include "foundation/text_conv.h"
#include "foundation/text_format.h"
#include "foundation/tokenize.h"
