// TVPLAY.COM is built with tvdos's tests where the 16-bit toolchain is
// there (g++-multilib); without it the tests that run it say why they skip.
#pragma once

#include <gtest/gtest.h>

#ifdef TVPLAY_COM_BUILT
#define SKIP_WITHOUT_TVPLAY_COM() static_cast<void>(0)
#else
#define SKIP_WITHOUT_TVPLAY_COM() GTEST_SKIP() << "TVPLAY.COM cannot be built here: install g++-multilib"
#endif
