// The playback loop: one play of the file per key, streamed into the halves
// that the driver hands back as the board finishes them.
#include <cstring>

#include "driver/tonevale.h"
#include "player/player.h"

namespace {

constexpr int KEY_EXIT_LOWER = 'x';
constexpr int KEY_EXIT_UPPER = 'X';
constexpr int SILENCE_HALVES_AFTER_PLAY = 2;

void Say(const char* text) {
    fputs(text, stdout);
    fflush(stdout);
}

// Polls the driver for a free half, giving up the processor between polls.
// The take that finds nothing is made with interrupts disabled and the wait
// enables them as one step with the halt, so that no publication can land
// between the two and leave the player asleep while a half is waiting.
uint8_t* WaitForFreeHalf(uint32_t boundMs, PlayEnd& end) {
    uint32_t started = MonotonicMillis();
    for (;;) {
        uint32_t now = MonotonicMillis();
        DisableInterrupts();
        uint8_t* half = TakeFreeBuffer();
        if (half != nullptr) {
            EnableInterrupts();
            return half;
        }
        if (BreakRequested()) {
            EnableInterrupts();
            end = PlayEnd::break_request;
            return nullptr;
        }
        if (now - started > boundMs) {
            EnableInterrupts();
            Say("\t\aNo Wave Interrupt From Tonevale Board\n\n");
            end = PlayEnd::no_interrupt;
            return nullptr;
        }
        EnableInterruptsAndWait();
    }
}

// Streams the data into the halves; leaves the last half completed with
// silence. Ends early only when no half comes or a break is requested.
PlayEnd StreamData(const PlaySource& source) {
    FILE* wave = source.wave;
    PlayEnd end = PlayEnd::finished;
    uint8_t* half = nullptr;
    size_t count = 0;
    // The end-of-file test comes before each take, never between take and
    // read: a read that delivers a full half leaves the indicator clear.
    while (!feof(wave) && !ferror(wave)) {
        half = WaitForFreeHalf(source.waitBoundMs, end);
        if (half == nullptr) return end;
        count = fread(half, 1, HALF_BLOCK_BYTES, wave);
    }
    // A break that cut a read short is no fault of the file.
    if (BreakRequested()) return PlayEnd::break_request;
    // At least one take happened: the seek before the stream cleared both
    // indicators. The half is completed before anything is said, since the
    // console may be slower than the DMA.
    if (half != nullptr && count < HALF_BLOCK_BYTES) memset(half + count, source.silence, HALF_BLOCK_BYTES - count);
    if (ferror(wave)) {
        printf("\t\aInput File \"%s\" Read Error\n\n", source.name);
        fflush(stdout);
    }
    return end;
}

}  // namespace

PlayEnd PlayWaveOnce(const PlaySource& source) {
    (void)fseek(source.wave, WAVE_HEADER_BYTES, SEEK_SET);
    // The seek clears the end of file; a new play also tries a stream that
    // failed before afresh.
    clearerr(source.wave);
    PlayEnd end = StreamData(source);
    if (end != PlayEnd::finished) return end;
    for (int i = 0; i < SILENCE_HALVES_AFTER_PLAY; ++i) {
        uint8_t* half = WaitForFreeHalf(source.waitBoundMs, end);
        if (half == nullptr) return end;
        memset(half, source.silence, HALF_BLOCK_BYTES);
    }
    return PlayEnd::finished;
}

PlayEnd RunPlaybackLoop(const PlaySource& source) {
    PlayEnd end = PlayEnd::finished;
    while (end == PlayEnd::finished) {
        Say("\tPress any key to Play the .WAV file, 'x' to exit ...\n");
        int key = ReadKeyNoEcho();
        if (BreakRequested()) end = PlayEnd::break_request;
        else if (key == KEY_EXIT_LOWER || key == KEY_EXIT_UPPER) end = PlayEnd::exit_key;
        else end = PlayWaveOnce(source);
    }
    Say("\nStopping Digital Audio DMA ...\n");
    StopDigitalAudio();
    return end;
}
