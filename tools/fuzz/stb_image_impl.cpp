// The fuzz build compiles stb_image itself, so that its BMP code is instrumented too.
#define STB_IMAGE_IMPLEMENTATION
#include <stb/stb_image.h>
