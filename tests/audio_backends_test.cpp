// The line that says there is no audio device: it names the program, gives
// the reason, and stays under 100 characters however long the reason is.
#include <gtest/gtest.h>

#include <string>

#include "audio/backends.h"

namespace {

TEST(NoAudioDevice, TheLineNamesTheProgramAndFitsUnderOneHundredCharacters) {
    struct Case {
        const char* program;
        std::string why;
        std::string shown;  // what the line keeps of it
    };
    const std::string words =
        "Audio target 'pulseaudio' not available and then a great many more words "
        "of explanation than the line can hold";
    const Case cases[] = {
        {"tvplay", "ALSA: No such file or directory", "ALSA: No such file or directory"},
        {"tvplay", "SDL: Could not setup connection to PulseAudio", "SDL: Could not setup connection to PulseAudio"},
        // Whole parts while they fit.
        {"tvdos", "ALSA: No such file or directory; alsa-lib: confmisc.c:855:(parse_card) cannot find card '0'",
         "ALSA: No such file or directory..."},
        // Else words.
        {"tvplay", words, "Audio target 'pulseaudio' not available and..."},
        // One word longer than the room is cut where the room ends.
        {"tvplay", std::string(200, 'x'), std::string(46, 'x') + "..."},
    };
    for (const Case& c : cases) {
        const std::string line = audio::no_device_line(c.program, c.why);
        EXPECT_EQ(line, std::string(c.program) + ": no audio device (" + c.shown + "); playing to null output");
        EXPECT_LT(line.size(), 100u) << line;
    }
}

}  // namespace
