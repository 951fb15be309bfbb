// TVPLAY.COM is built with tvdos's tests where the 16-bit toolchain is
// there (g++-multilib); without it the tests that run it say why they skip.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <sstream>
#include <string>

#ifdef TVPLAY_COM_BUILT
#define SKIP_WITHOUT_TVPLAY_COM() static_cast<void>(0)
#else
#define SKIP_WITHOUT_TVPLAY_COM() GTEST_SKIP() << "TVPLAY.COM cannot be built here: install g++-multilib"
#endif

namespace tvtest {

// A symbol's address in TVPLAY.COM's segment, from the link map.
inline uint32_t TvplayComSymbol(const std::string& symbol) {
    std::ifstream map(TVPLAY_COM_MAP);
    std::string line;
    while (std::getline(map, line)) {
        std::istringstream fields(line);
        std::string address, name;
        if (fields >> address >> name && name == symbol && address.rfind("0x", 0) == 0)
            return static_cast<uint32_t>(std::stoul(address, nullptr, 16));
    }
    ADD_FAILURE() << "no " << symbol << " in " << TVPLAY_COM_MAP;
    return 0;
}

}  // namespace tvtest
