// The board's codec: the AD1848 register set, with registers 16 to 31 as on
// the CS4231, reached through bits 4-0 of the index register without a mode
// switch. Ports: 0 index, 1 indexed data, 2 status, 3 PIO data.
//
// A CS4231 reaches registers 16 to 31 only in MODE2 (register 12 bit 6); in
// MODE1 its index has four bits and 10h-1Fh alias 00h-0Fh. The board's
// register map has no such switch: its driver writes registers 28, 30 and 31
// without one. So the extended codec acts as a CS4231 in MODE2 for the
// index and the capture registers, whatever the MODE2 bit (which reads back
// as written), and its registers 0-15 are the AD1848's: register 8's and
// 28's bit 7 (FMT1, MODE2's ADPCM and big-endian formats) reads 0.
//
// Behaviour where the datasheets leave a choice, or where this model is
// simpler than the chip:
// - INIT: for init_time after reset (power-on included) the codec does not
//   answer: every port reads 0x80 and every write is ignored, and stays so
//   once INIT ends.
// - Without the extended set (CodecConfig::extended false) the codec is the
//   AD1848K, with sixteen registers: index bit 4 reads 0 and cannot be set
//   (18h selects register 8), register 12 holds its ID alone, and the
//   capture sample count and format are registers 14/15 and 8.
// - Mode-change protection (MCE): register 8, register 9 bits 2 (SDC),
//   3 (ACAL), 6 (PPIO), 7 (CPIO), and register 28 take writes only while MCE
//   is set; the other bits of a write to register 9 (PEN, CEN) always land.
// - Sample clock: one clock for playback and capture, from register 8. A run
//   starts when playback or capture becomes active (or the rate changes, or
//   autocalibration ends); its frame k = 1, 2, ... falls at
//   start + floor(k * divider * 1e9 / crystal) ns. Codes 8 and 10, which the
//   datasheet does not support, run at their arithmetic rates (54857 and
//   64000 Hz).
// - Formats: 8-bit unsigned, 16-bit signed little-endian, mu-law and A-law
//   (one byte per sample). Companded samples reach the sink expanded to
//   16 bits; capture in them compands 16-bit input.
// - Sample counters: playback from registers 14/15, capture from 30/31 on the
//   extended codec (one shared counter on the other). A write of either base
//   byte loads the current count; it reloads at each underflow and holds while
//   its transfer is off. The counter is clocked by the sample clock, so it
//   counts underrun and overrun frames too: interrupts keep their spacing in
//   time however late the data is.
// - Underrun: a playback frame whose bytes did not all arrive. DRQ stays
//   asserted, the bytes that did arrive are kept for the next frame, PUR
//   (register 11) and the status register's sample-error bit are set, and the
//   DAC repeats the last frame it played (midscale silence when register 16's
//   DACZ bit is set, or when nothing has been played in this format).
// - Overrun: a captured frame that cannot be stored because the previous one
//   is still waiting for its DMA cycles; it is dropped and COR is set.
// - PUR, COR and the sample-error bit stay set until the status register is
//   written, which clears INT as well.
// - TRD set with INT pending withdraws the DMA requests, so those frames
//   underrun (or overrun). PPIO/CPIO select programmed I/O, which is not
//   modelled: port 3 reads 0 and ignores writes, so such frames underrun too.
// - Output attenuation (registers 6/7) and mute are applied to the frames the
//   sink gets; a mono frame takes the left channel's control. While MCE is
//   set the DAC is muted: the frames are fetched and counted as usual, and
//   midscale reaches the sink. Input gain and
//   the mixer paths are not modelled; the timer of registers 20/21 neither.
//
// Figures that no data sheet within reach gives, kept until one does (the
// AD1848K's and the CS4231A's register pages with their reset values, and
// their timing tables, could not be read; of the CS4231A's, DS139PP2, only
// page 30, the status register's bits, was):
// - INIT's length after a reset, 5 ms (the machine's CodecInitTime);
// - the DAC muted while MCE is set;
// - register 26 at power-on, C0h (mono input and output muted);
// - the status register at rest, CCh: page 30's PL/R and CL/R for a left or
//   mono sample, PU/L and CU/L for the upper byte or any 8-bit format, which
//   the power-on format is; the bits do not follow a 16-bit format's bytes;
// - registers 2-5 at power-on, 88h (muted, 0 dB); the register-compatible
//   AD1846's data sheet gives its auxiliary #2 registers 1xx0 0000 (muted,
//   +12 dB; Rev. A, page 16).
//
// Stretches: where frame after frame nothing can change (one direction on,
// no frame in flight, no counter underflow before the stretch's last frame,
// and the DMA controller able to move all of it in one run), the codec moves
// the stretch as one block and counts it down at once. Everything outside
// sees what frame-by-frame transfer gives: the same bytes in the same order,
// the same counters, the lines at the same level at the end of every frame
// that anyone can watch. CodecConfig::frame_by_frame keeps the reference
// path, one frame and one DMA cycle at a time, for the tests that compare.
#pragma once

#include <array>
#include <cstdint>

#include "audio/audio.h"
#include "sim/clock.h"
#include "sim/codec_regs.h"
#include "sim/port_device.h"

namespace sim {

// What a careless driver does to the codec; the codec carries on as the
// chip does (ignoring what it ignores) and tells the machine.
enum class CodecMisuse {
    protected_write,         // register 8, 28 or 9's protected bits written without MCE: ignored
    access_during_init,      // a write, or a read other than of the index, while INIT reads set
    enable_in_mce,           // PEN or CEN set while MCE is set
    mce_during_calibration,  // MCE set or cleared while autocalibration runs
};

// What the codec sees of the machine; the machine implements it.
class CodecBus {
public:
    virtual ~CodecBus() = default;
    virtual void misuse(CodecMisuse /*what*/) {}
    virtual void set_irq(bool level) = 0;
    virtual void set_drq(bool level) = 0;
    virtual bool dack_read(uint8_t& byte) = 0;  // one DMA cycle memory -> codec; false when no cycle was granted
    virtual bool dack_write(uint8_t byte) = 0;  // one DMA cycle codec -> memory

    // Runs: DMA cycles in a row with nothing between them. dma_run_limit
    // says how many bytes, up to max and a whole number of units, one run in
    // that direction could move now, ending at the latest with the cycle of
    // terminal count or of the address's wrap: 0 when not one unit can go
    // that way, kNoCycle when no cycle would be granted at all. A run then
    // moves exactly that many bytes (or fewer, in whole units), each as its
    // single cycle would. A read gives back where the bytes are: in place in
    // memory when they lie there in order, else copied into scratch.
    static constexpr int kNoCycle = -1;
    enum class Direction { to_codec, to_memory };
    virtual int dma_run_limit(Direction direction, int max_bytes, int unit) = 0;
    virtual const uint8_t* dack_read_run(uint8_t* scratch, int count) = 0;
    virtual void dack_write_run(const uint8_t* bytes, int count) = 0;
};

struct CodecConfig {
    Nanos init_time = 0;
    bool extended = true;
    bool frame_by_frame = false;  // the reference path: no stretches
};

struct CodecCounters {
    uint64_t frames = 0;      // playback frames played from DMA data
    uint64_t captured = 0;    // capture frames stored by DMA
    uint64_t interrupts = 0;  // sample-counter underflows, each of which sets INT
    uint64_t underruns = 0;   // playback frames that found no data
    uint64_t overruns = 0;    // capture frames dropped
};

class Codec final : public PortDevice, public TimedChip {
public:
    // Port offsets.
    static constexpr uint16_t kIndexPort = codec_regs::kIndexPort;
    static constexpr uint16_t kDataPort = codec_regs::kDataPort;
    static constexpr uint16_t kStatusPort = codec_regs::kStatusPort;
    static constexpr uint16_t kPioPort = codec_regs::kPioPort;
    static constexpr int kRegisterCount = codec_regs::kRegisterCount;

    // An access happens at the clock's time.
    Codec(const CodecConfig& config, Clock& clock, CodecBus& bus, audio::AudioSink& sink, audio::InputSource& input);

    void reset();  // power-on, at the clock's time
    uint8_t read(uint16_t offset) override;
    void write(uint16_t offset, uint8_t value) override;

    // Frames, interrupts, INIT and ACI ends up to t, all in time order. Cheap
    // when nothing is due.
    void run_until(Nanos t) override {
        if (next_event_ <= t) run_events(t);
        if (t > s_.now) s_.now = t;
    }
    // Its next timed change (a frame, the end of INIT or ACI), or kNever.
    Nanos next_event() const override { return next_event_; }
    // The next moment at which the interrupt line can change without a port
    // access: the frame of the next counter underflow, or the end of INIT or
    // ACI. The frames before it change nothing that the CPU can see unless
    // it reads the codec's or the DMA controller's ports.
    Nanos next_line_event() const override;

    // "codec.index", "codec.status", "codec.r00".."codec.r31" (registers
    // that do not exist read 0), then the counters "codec.frames",
    // "codec.captured", "codec.interrupts", "codec.underruns", "codec.overruns".
    void snapshot(Snapshot& out) const;
    const CodecCounters& counters() const { return s_.counters; }
    // Register reg as the data port reads it (0 for one that does not exist).
    uint8_t register_at(int reg) const { return register_value(reg); }

private:
    struct Format;
    struct Transfer {
        std::array<uint8_t, 4> bytes{};
        int size = 0;  // bytes of the frame in flight
        int done = 0;  // of which the DMA has moved this many
        bool requesting = false;
    };
    struct State {
        std::array<uint8_t, kRegisterCount> regs{};
        uint8_t index = 0;  // MCE, TRD and the register number
        bool initializing = false;
        Nanos init_end = kNever;
        bool calibrating = false;
        Nanos calibration_end = kNever;
        bool running = false;  // the sample clock
        Nanos run_start = 0;
        int64_t next_frame = 1;
        Nanos next_frame_time = kNever;  // frame_time(next_frame), kept without division
        int64_t next_frame_rest = 0;     // the remainder that goes with it
        uint16_t playback_count = 0;
        uint16_t capture_count = 0;
        bool playback_int = false;
        bool capture_int = false;
        bool underrun = false;  // PUR
        bool overrun = false;   // COR
        Transfer playback;
        Transfer capture;
        std::array<uint8_t, 4> last_frame{};
        uint8_t last_frame_format = 0;
        bool have_last_frame = false;
        bool irq = false;
        bool drq = false;
        Nanos now = 0;
        CodecCounters counters;
    };

    // Ports.
    uint8_t index_value() const;
    uint8_t status_value() const;
    uint8_t register_value(int reg) const;
    void write_index(uint8_t value);
    void write_register(int reg, uint8_t value);
    uint8_t writable_bits(int reg) const;
    void write_interface_config(uint8_t value);
    void write_feature_status(uint8_t value);
    void acknowledge();

    // The sample clock.
    bool transfers_on() const;
    void update_clock();
    void restart_clock();
    void seek_frame(int64_t k);
    void step_frame();
    void tell_sink_format();
    Nanos frame_time(int64_t k) const;
    int64_t frames_due(Nanos t) const;
    void update_formats();
    void plan();
    void run_events(Nanos t);
    void frame_tick();

    // Stretches.
    void run_stretch(Nanos t);
    int64_t frames_to_underflow() const;
    int64_t play_stretch(int64_t frames);
    int64_t capture_stretch(int64_t frames);
    void play_repeated(const Format& f, int64_t frames);
    void emit(const uint8_t* bus_bytes, int64_t frames, const Format& f);

    // Playback, capture, counters.
    bool dma_allowed(bool pio_bit) const;
    void playback_frame();
    void capture_frame();
    bool push_capture();
    void convert(const uint8_t* bus_bytes, const Format& f, uint8_t* out) const;
    bool unity_output(const Format& f) const;
    void play(const uint8_t* bus_bytes, const Format& f);
    void play_underrun(const Format& f);
    const uint8_t* underrun_bytes(const Format& f) const;
    void count_down(uint16_t& current, int upper_reg, int lower_reg, bool& source);
    void count_down_by(int64_t frames, uint16_t& current, int upper_reg, int lower_reg, bool& source);
    void update_lines();

    uint8_t capture_format_bits() const;

    // Room for one stretch's bytes, in and out.
    static constexpr int kStretchBytes = 16384;

    CodecConfig config_;
    Clock& clock_;
    CodecBus& bus_;
    audio::AudioSink& sink_;
    audio::InputSource& input_;
    std::array<int32_t, 64> gain_q16_{};  // output attenuation, 1.5 dB steps
    State s_;
    Nanos next_event_ = kNever;
    // The DAC's and the ADC's formats as the sink and the input see them,
    // kept from registers 8 and 28.
    audio::AudioFormat play_sink_{};
    audio::AudioFormat capture_sink_{};
    std::array<uint8_t, kStretchBytes> bus_bytes_{};
    std::array<uint8_t, 2 * kStretchBytes> out_bytes_{};
};

}  // namespace sim
