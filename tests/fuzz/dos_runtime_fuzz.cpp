// libFuzzer harness for the DOS runtime's decoders of outside input, run on
// the host: the stream core (hw/dos/streams.h) over a file in memory, in
// binary and text mode, with buffers of any size; the command-tail splitter;
// and the environment-block lookup. Each is checked against a model of its
// rules written here, not only for crashes.
//
// Input: byte 0 picks the part; the rest drives it.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "hw/dos/command_tail.h"
#include "hw/dos/environment.h"
#include "hw/dos/streams.h"

namespace {

[[noreturn]] void Mismatch(const char* what) {
    std::fprintf(stderr, "dos_runtime_fuzz: %s\n", what);
    std::abort();
}

void Expect(bool condition, const char* what) {
    if (!condition) Mismatch(what);
}

// ---- the DOS file behind the stream's handle

struct FakeFile {
    std::vector<uint8_t> bytes;
    int64_t position = 0;
    std::vector<uint8_t> written;
    uint16_t writeChunk = 0xFFFF;  // the most one write takes
};
FakeFile File;

class Input {
public:
    Input(const uint8_t* data, size_t size) : data_(data), size_(size) {}
    bool empty() const { return at_ >= size_; }
    uint8_t byte() { return at_ < size_ ? data_[at_++] : 0; }
    std::vector<uint8_t> rest() {
        std::vector<uint8_t> r(data_ + (at_ < size_ ? at_ : size_), data_ + size_);
        at_ = size_;
        return r;
    }
    std::vector<uint8_t> take(size_t n) {
        const size_t k = n < size_ - at_ ? n : size_ - at_;
        std::vector<uint8_t> r(data_ + at_, data_ + at_ + k);
        at_ += k;
        return r;
    }

private:
    const uint8_t* data_;
    size_t size_;
    size_t at_ = 0;
};

// ---- the model of a read stream: the C library's rules, DOS's text mode

struct ReadModel {
    const std::vector<uint8_t>& file;
    bool text;
    int64_t raw = 0;  // the next byte of the file to read
    bool eof = false;
    int pushback = -1;

    int get() {
        if (pushback >= 0) {
            const int c = pushback;
            pushback = -1;
            return c;
        }
        if (eof) return -1;
        if (raw >= static_cast<int64_t>(file.size())) {
            eof = true;
            return -1;
        }
        const uint8_t b = file[raw];
        if (text && b == 0x1A) {
            eof = true;
            return -1;
        }
        if (text && b == '\r' && raw + 1 < static_cast<int64_t>(file.size()) && file[raw + 1] == '\n') {
            raw += 2;
            return '\n';
        }
        ++raw;
        return b;
    }
    std::vector<uint8_t> read(size_t n) {
        std::vector<uint8_t> out;
        while (out.size() < n) {
            const int c = get();
            if (c < 0) break;
            out.push_back(static_cast<uint8_t>(c));
        }
        return out;
    }
    bool unget(int c) {
        if (pushback >= 0) return false;
        pushback = c;
        eof = false;
        return true;
    }
    bool seek(int64_t target) {
        if (target < 0 || target > INT32_MAX) return false;
        raw = target;
        eof = false;
        pushback = -1;
        return true;
    }
    int64_t here() const { return raw - (pushback >= 0 ? 1 : 0); }
};

void FuzzReadStream(Input& in) {
    const uint8_t flags = in.byte();
    const bool text = flags & 1;
    static const uint16_t capacities[] = {1, 2, 3, 7, 16, 512};
    const uint16_t capacity = capacities[(flags >> 1) % 6];
    const std::vector<uint8_t> script = in.take(in.byte());
    File = FakeFile{};
    File.bytes = in.rest();

    std::vector<uint8_t> buffer(capacity);
    DosStream s{true, false, text, false, false, false, 5, STREAM_NO_PUSHBACK, buffer.data(), capacity, 0, 0};
    ReadModel model{File.bytes, text};

    for (size_t i = 0; i < script.size(); ++i) {
        const uint8_t op = script[i];
        const uint8_t arg = i + 1 < script.size() ? script[++i] : 0;
        switch (op % 7) {
            case 0: Expect(StreamGet(s) == model.get(), "a character"); break;
            case 1: {
                // Reads at and past the buffer's size take the direct path.
                const size_t n = arg & 0x80 ? size_t{arg & 0x7Fu} * 64 : arg;
                std::vector<uint8_t> got(n + 1);
                const size_t count = StreamRead(s, got.data(), n);
                const std::vector<uint8_t> want = model.read(n);
                Expect(count == want.size(), "the count of a read");
                Expect(count == 0 || std::memcmp(got.data(), want.data(), count) == 0, "the bytes of a read");
                break;
            }
            case 2: Expect(StreamUnget(s, arg) == model.unget(arg), "ungetc's result"); break;
            case 3:
                Expect(StreamSeek(s, int32_t{arg} * 4, DosSeekOrigin::start) == model.seek(int64_t{arg} * 4),
                       "a seek from the start");
                break;
            case 4: {
                const int32_t d = static_cast<int8_t>(arg);
                Expect(StreamSeek(s, d, DosSeekOrigin::current) == model.seek(model.here() + d),
                       "a seek from the current place");
                break;
            }
            case 5: {
                const int32_t d = static_cast<int8_t>(arg);
                Expect(StreamSeek(s, d, DosSeekOrigin::end) == model.seek(static_cast<int64_t>(File.bytes.size()) + d),
                       "a seek from the end");
                break;
            }
            case 6:
                s.eof = false;
                model.eof = false;
                break;
        }
        Expect(s.eof == model.eof, "the end-of-file indicator");
        Expect(!s.error, "no error from a file that reads");
    }
}

// Output: LF goes out as CR LF in text mode; every byte arrives, in order,
// whatever the buffer's size and however little one DOS write takes.
void FuzzWriteStream(Input& in) {
    const uint8_t flags = in.byte();
    const bool text = flags & 1;
    const uint16_t capacity = static_cast<uint16_t>(1 + (flags >> 1) % 40);
    File = FakeFile{};
    File.writeChunk = static_cast<uint16_t>(1 + in.byte() % 8);
    const std::vector<uint8_t> bytes = in.rest();
    std::vector<uint8_t> buffer(capacity);
    DosStream s{true, true, text, false, false, false, 1, STREAM_NO_PUSHBACK, buffer.data(), capacity, 0, 0};
    std::vector<uint8_t> want;
    for (uint8_t b : bytes) {
        Expect(StreamPut(s, b), "a byte out");
        if (text && b == '\n') want.push_back('\r');
        want.push_back(b);
    }
    Expect(StreamFlush(s), "the flush");
    Expect(File.written == want, "the bytes written");
}

// ---- the command tail

void FuzzCommandTail(Input& in) {
    const int maxWords = 1 + in.byte() % 70;
    std::vector<uint8_t> raw = in.take(127);
    std::string tail(raw.begin(), raw.end());
    tail = tail.substr(0, tail.find('\0'));
    std::vector<std::string> want;
    std::string word;
    for (char c : tail + ' ') {
        if (c == ' ' || c == '\t') {
            if (!word.empty() && static_cast<int>(want.size()) < maxWords) want.push_back(word);
            word.clear();
        } else {
            word += c;
        }
    }
    std::vector<char> buffer(tail.begin(), tail.end());
    buffer.push_back('\0');
    std::vector<char*> words(static_cast<size_t>(maxWords), nullptr);
    const int count = SplitCommandTail(buffer.data(), words.data(), maxWords);
    Expect(count == static_cast<int>(want.size()), "the count of words");
    for (int i = 0; i < count; ++i) Expect(want[static_cast<size_t>(i)] == words[static_cast<size_t>(i)], "a word");
}

// ---- the environment block

struct BlockReader {
    const std::vector<uint8_t>& block;
    uint8_t operator()(uint16_t offset) const {
        Expect(offset < ENVIRONMENT_LIMIT, "a read past the environment's 32 KB");
        return block[offset];
    }
};

void FuzzEnvironment(Input& in) {
    std::vector<uint8_t> name_bytes = in.take(in.byte() % 12);
    std::string name;
    for (uint8_t b : name_bytes)
        if (b != 0) name += static_cast<char>(b);
    const size_t valueBytes = 1 + in.byte() % 40;
    // The block, and whatever memory follows it up to the limit: the fill
    // byte decides whether a runaway scan would meet a NUL.
    const uint8_t fill = in.byte();
    std::vector<uint8_t> block = in.rest();
    block.resize(ENVIRONMENT_LIMIT, fill);

    // Model: the strings up to the empty one; the first that begins with
    // the name and "=" gives the value, if its NUL comes before the limit
    // and the value fits.
    size_t end = 0;
    bool found = false;
    bool matched = false;
    std::string want;
    for (size_t at = 0; at < ENVIRONMENT_LIMIT;) {
        if (block[at] == 0) {
            end = at + 1;
            break;
        }
        size_t nul = at;
        while (nul < ENVIRONMENT_LIMIT && block[nul] != 0) ++nul;
        const std::string text(reinterpret_cast<const char*>(&block[at]), nul - at);
        if (!matched && !name.empty() && text.compare(0, name.size() + 1, name + "=") == 0) {
            matched = true;
            want = text.substr(name.size() + 1);
            found = nul < ENVIRONMENT_LIMIT && want.size() < valueBytes;
        }
        at = nul + 1;
    }
    BlockReader read{block};
    Expect(EnvironmentEnd(read) == end, "the end of the block");

    std::vector<char> value(valueBytes, '#');
    const bool got = EnvironmentLookUp(read, name.c_str(), value.data(), valueBytes);
    Expect(got == found, "whether the name is found");
    if (got) Expect(want == value.data(), "the value");
}

}  // namespace

// The DOS services the stream core calls, on File.
bool DosRead(uint16_t, void* buffer, uint16_t bytes, uint16_t& got) {
    const int64_t size = static_cast<int64_t>(File.bytes.size());
    const int64_t left = File.position < size ? size - File.position : 0;
    got = static_cast<uint16_t>(left < bytes ? left : bytes);
    if (got > 0) std::memcpy(buffer, File.bytes.data() + File.position, got);
    File.position += got;
    return true;
}

bool DosWrite(uint16_t, const void* data, uint16_t bytes, uint16_t& put) {
    put = bytes < File.writeChunk ? bytes : File.writeChunk;
    const auto* p = static_cast<const uint8_t*>(data);
    File.written.insert(File.written.end(), p, p + put);
    return true;
}

bool DosSeek(uint16_t, int32_t offset, DosSeekOrigin origin, uint32_t& position) {
    int64_t base = 0;
    if (origin == DosSeekOrigin::current) base = File.position;
    else if (origin == DosSeekOrigin::end) base = static_cast<int64_t>(File.bytes.size());
    const int64_t target = base + offset;
    Expect(target >= 0, "a seek before the start reaches DOS");
    File.position = target;
    position = static_cast<uint32_t>(target);
    return true;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Input in(data, size);
    switch (in.byte() % 4) {
        case 0: FuzzReadStream(in); break;
        case 1: FuzzWriteStream(in); break;
        case 2: FuzzCommandTail(in); break;
        case 3: FuzzEnvironment(in); break;
    }
    return 0;
}
