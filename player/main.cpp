// The player's main flow: banner, detection, settings report, open, the
// file and its header, start, the playback loop, and the way out.
#include "driver/tonevale.h"
#include "player/player.h"

namespace {

constexpr int VERSION_MAJOR = 3;
constexpr int VERSION_MINOR = 50;
constexpr int STATUS_OK = 0;
constexpr int STATUS_FAILED = -1;

// Zero at program start and read into once per run.
WaveHeaderRecord WaveHeader;

void Say(const char* text) {
    fputs(text, stdout);
    fflush(stdout);
}

void SayPort(const char* format, uint16_t port) {
    printf(format, static_cast<unsigned>(port));
    fflush(stdout);
}

void SayNumber(const char* format, int16_t number) {
    printf(format, number);
    fflush(stdout);
}

// Reads the driver's record as detection left it; touches no port.
void ReportSettings() {
    Say("\tTonevale Hardware Settings:\n");
    SayPort("\t\tBase/MIDI Port  %03xh\n", DriverState.BasePort);
    SayNumber("\t\tMIDI IRQ        %d\n", DriverState.MidiIrq);
    SayPort("\t\tWave Port       %03xh\n", DriverState.WavePort);
    SayNumber("\t\tWave IRQ        %d\n", DriverState.WaveIrq);
    SayNumber("\t\tDMA Channel     %d\n\n", DriverState.DmaChannel);
}

// Steps from the file's open to the end of the playback loop. The driver is
// open throughout; whatever happens, the caller's close step follows.
void PlayFile(FILE* wave, const char* name) {
    Say("Reading .WAV File Header ...\n");
    ReadWaveHeader(wave, WaveHeader);
    if (!IsPcmHeader(WaveHeader)) {
        Say("\t\a.WAV Format Not Supported\n\n");
        return;
    }
    WaveFormat format = DeriveWaveFormat(WaveHeader);
    printf("\tAudio Format: %s, %s, %lu Hz\n\n", format.channelWord, format.bitsWord,
           static_cast<unsigned long>(format.rate));
    fflush(stdout);

    Say("Starting Digital Audio DMA ...\n");
    if (StartDigitalAudio(format.driverRate, static_cast<int16_t>(format.stereo), static_cast<int16_t>(format.sixteen),
                          0) != 0) {
        Say("\t\aSample Rate Not Supported\n\n");
        return;
    }
    PlaySource source{wave, name, format.silence, FreeHalfWaitBound(format)};
    (void)RunPlaybackLoop(source);
}

}  // namespace

int ProgramMain(int argc, char** argv) {
    WaveHeader = WaveHeaderRecord{};  // as at program start, for every run in one process
    printf("\nTonevale Digital Audio Driver, DOS Real-Mode Version %d.%02d\n", VERSION_MAJOR, VERSION_MINOR);
    fflush(stdout);

    Say("\nDetecting Tonevale ...\n");
    if (DetectBoard() != 0) {
        Say("\t\aTonevale Board Not Found\n\n");
        return STATUS_FAILED;
    }
    ReportSettings();

    Say("Opening Tonevale Driver ...\n");
    if (OpenDriver() != 0) {
        Say("\t\aTonevale Driver Open Failed\n\n");
        return STATUS_FAILED;
    }

    const char* name = argc >= 2 ? argv[1] : DEFAULT_WAVE_NAME;
    printf("Opening \"%s\" ...\n", name);
    fflush(stdout);
    FILE* wave = OpenInputFile(name);
    if (wave == nullptr) {
        printf("\t\aInput File \"%s\" Not Found\n\n", name);
        fflush(stdout);
    } else {
        PlayFile(wave, name);
    }

    Say("Closing Tonevale Driver ...\n");
    (void)CloseDriver();
    if (wave != nullptr) (void)fclose(wave);
    return STATUS_OK;
}

// Ended anywhere after the open: the stop and close of the way out. A close
// without an open, or after the close, touches nothing.
void ProgramShutdown() { (void)CloseDriver(); }
