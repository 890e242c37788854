#include "audio.h"
#include "standard_error.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <optional>
#include <samplerate.h>
#include <sndfile.h>
#include <sys/stat.h>
#include <unistd.h>

namespace speech::linux_backend {

namespace {

constexpr std::size_t blockFrames = 4096;

// What a path names when it is not a regular file, for the message that says so.
const char* kindOfFile(mode_t mode) {
    if (S_ISDIR(mode)) {
        return "a directory";
    }
    if (S_ISFIFO(mode)) {
        return "a pipe or FIFO";
    }
    if (S_ISSOCK(mode)) {
        return "a socket";
    }
    if (S_ISCHR(mode) || S_ISBLK(mode)) {
        return "a device";
    }
    return "not a regular file";
}

// Where the samples of a WAV file start when its header says they take no bytes at all, as a
// writer leaves it that stopped before it could fill in the size (the placeholder 0xFFFFFFFF,
// which libsndfile reads to the end already, is the other form). None when the data chunk has
// a size, or nothing follows it.
std::optional<off_t> unfinishedWavDataStart(int descriptor) {
    struct stat status;
    char header[12];
    if (::fstat(descriptor, &status) != 0 || ::pread(descriptor, header, 12, 0) != 12 ||
        std::memcmp(header, "RIFF", 4) != 0 || std::memcmp(header + 8, "WAVE", 4) != 0) {
        return std::nullopt;
    }
    off_t at = 12;
    for (int chunks = 0; chunks < 64 && at + 8 <= status.st_size; ++chunks) {
        unsigned char chunk[8];
        if (::pread(descriptor, chunk, 8, at) != 8) {
            return std::nullopt;
        }
        const std::uint32_t size = chunk[4] | (chunk[5] << 8) | (chunk[6] << 16) |
                                   (static_cast<std::uint32_t>(chunk[7]) << 24);
        if (std::memcmp(chunk, "data", 4) == 0) {
            if (size == 0 && at + 8 < status.st_size) {
                return at + 8;
            }
            return std::nullopt;
        }
        at += 8 + static_cast<off_t>(size) + (size & 1);
    }
    return std::nullopt;
}

// `file`, opened on `descriptor` and holding no frames; or, for an unfinished WAV file, the
// same descriptor opened again as headerless samples of the format its header gives, from
// where its data starts to the end of the file. None (and libsndfile's error) when neither
// opens.
SNDFILE* readUnfinishedWav(int descriptor, SNDFILE* file, SF_INFO& info) {
    const int major = info.format & SF_FORMAT_TYPEMASK;
    if (major != SF_FORMAT_WAV && major != SF_FORMAT_WAVEX) {
        return file;
    }
    const auto start = unfinishedWavDataStart(descriptor);
    if (!start) {
        return file;
    }
    SF_INFO raw{};
    raw.samplerate = info.samplerate;
    raw.channels = info.channels;
    raw.format = SF_FORMAT_RAW | (info.format & SF_FORMAT_SUBMASK) | SF_ENDIAN_LITTLE;
    sf_close(file);
    ::lseek(descriptor, 0, SEEK_SET);
    if (SNDFILE* samples = sf_open_fd(descriptor, SFM_READ, &raw, SF_FALSE); samples != nullptr) {
        sf_count_t offset = *start;
        // The new start counts only from the next seek.
        if (sf_command(samples, SFC_SET_RAW_START_OFFSET, &offset, sizeof offset) == 0 &&
            sf_seek(samples, 0, SEEK_SET) == 0) {
            info = raw;
            return samples;
        }
        sf_close(samples);
    }
    // A format that has no headerless form (compressed WAV): as empty as the header says.
    ::lseek(descriptor, 0, SEEK_SET);
    info = SF_INFO{};
    return sf_open_fd(descriptor, SFM_READ, &info, SF_FALSE);
}

const char* const outOfMemory = "The transcriber ran out of memory opening the audio file.";

// Whether an open that has just failed, failed for lack of memory rather than for what the file
// holds: libsndfile then says the strangest things ("File does not exist or is not a regular
// file (possibly a pipe?).", "Supported file format but file is malformed."), but the failed
// allocation under it leaves ENOMEM in `savedErrno`, or libsndfile says so itself.
bool memoryRanShort(int savedErrno) {
    return savedErrno == ENOMEM || std::strcmp(sf_strerror(nullptr), "Malloc failed.") == 0;
}

} // namespace

std::unique_ptr<AudioReader> AudioReader::open(const std::string& path, Error& error) {
    const auto failure = [&error](std::string description, bool memory = false) {
        error.localizedDescription = std::move(description);
        error.outOfMemory = memory;
        return nullptr;
    };
    // What libsndfile's last failure says, unless memory ran out under it.
    const auto libraryFailure = [&failure](int savedErrno) {
        return memoryRanShort(savedErrno) ? failure(outOfMemory, true)
                                          : failure(sf_strerror(nullptr));
    };
    // Non-blocking, so that a FIFO without a writer (or a device) cannot hold the open; only a
    // regular file goes on, and reading it never blocks anyway. The same descriptor is what
    // libsndfile reads: nothing can swap the file between the check and the read.
    const int descriptor = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    // A system error names the path: the host may have passed one it did not mean.
    const auto systemError = [&path](int number) {
        return "Cannot open the audio file \"" + path + "\": " + std::strerror(number) + ".";
    };
    if (descriptor < 0) {
        const int openErrno = errno;
        return failure(systemError(openErrno), openErrno == ENOMEM);
    }
    std::unique_ptr<AudioReader> reader(new AudioReader);
    reader->descriptor_ = descriptor;
    struct stat status;
    if (::fstat(descriptor, &status) != 0) {
        const int statErrno = errno;
        return failure(systemError(statErrno), statErrno == ENOMEM);
    }
    if (!S_ISREG(status.st_mode)) {
        return failure(std::string("The audio path names ") + kindOfFile(status.st_mode) +
                       ", not a regular file.");
    }
    if (const int flags = ::fcntl(descriptor, F_GETFL); flags >= 0) {
        ::fcntl(descriptor, F_SETFL, flags & ~O_NONBLOCK);
    }
    SF_INFO info{};
    // The reader keeps the descriptor and closes it after libsndfile is done with it.
    errno = 0;
    SNDFILE* file = sf_open_fd(descriptor, SFM_READ, &info, SF_FALSE);
    if (file == nullptr) {
        return libraryFailure(errno);
    }
    if (info.frames == 0) {
        errno = 0;
        file = readUnfinishedWav(descriptor, file, info);
    }
    reader->file_ = file;
    if (file == nullptr) {
        return libraryFailure(errno);
    }
    if (info.channels < 1 || info.samplerate < 1) {
        return failure("File has no audio channels or no sample rate.");
    }
    reader->channels_ = info.channels;
    reader->rate_ = info.samplerate;
    reader->direct_ = info.channels == 1 && info.samplerate == engineSampleRate &&
                      (info.format & SF_FORMAT_SUBMASK) == SF_FORMAT_PCM_16;
    if (!reader->direct_) {
        // Floating-point files hold samples in [-1, 1]; read everything as such.
        sf_command(file, SFC_SET_NORM_FLOAT, nullptr, SF_TRUE);
    }
    if (reader->rate_ != engineSampleRate) {
        int code = 0;
        reader->resampler_ = src_new(SRC_SINC_MEDIUM_QUALITY, 1, &code);
        if (reader->resampler_ == nullptr) {
            const char* said = src_strerror(code);
            return std::strcmp(said, "Malloc failed.") == 0 ? failure(outOfMemory, true)
                                                            : failure(said);
        }
    }
    return reader;
}

AudioReader::~AudioReader() {
    if (resampler_ != nullptr) {
        src_delete(resampler_);
    }
    if (file_ != nullptr) {
        sf_close(file_);
    }
    if (descriptor_ >= 0) {
        ::close(descriptor_);
    }
}

bool AudioReader::produce() {
    if (ended_ || failed()) {
        return false;
    }
    if (direct_) {
        const std::size_t old = pending_.size();
        pending_.resize(old + blockFrames);
        const sf_count_t count = sf_read_short(file_, pending_.data() + old, blockFrames);
        pending_.resize(old + static_cast<std::size_t>(std::max<sf_count_t>(count, 0)));
        if (count <= 0) {
            ended_ = true;
            if (sf_error(file_) != SF_ERR_NO_ERROR && !readSome_) {
                error_ = sf_strerror(file_);
            }
            return false;
        }
        readSome_ = true;
        return true;
    }
    std::vector<float> interleaved(blockFrames * static_cast<std::size_t>(channels_));
    sf_count_t count = sf_readf_float(file_, interleaved.data(), blockFrames);
    if (count < 0 || (count == 0 && sf_error(file_) != SF_ERR_NO_ERROR)) {
        // Damage after some audio ends the audio there: what came before it is still speech.
        if (!readSome_) {
            error_ = sf_strerror(file_);
            return false;
        }
        count = 0;
    }
    readSome_ = readSome_ || count > 0;
    const auto frames = static_cast<std::size_t>(count);
    mono_.resize(frames);
    for (std::size_t i = 0; i < frames; ++i) {
        float sum = 0;
        for (int c = 0; c < channels_; ++c) {
            sum +=
                interleaved[i * static_cast<std::size_t>(channels_) + static_cast<std::size_t>(c)];
        }
        mono_[i] = sum / static_cast<float>(channels_);
    }
    const bool last = frames < blockFrames;
    const float* samples = mono_.data();
    std::size_t produced = frames;
    if (resampler_ != nullptr) {
        const double ratio = static_cast<double>(engineSampleRate) / rate_;
        converted_.clear();
        std::size_t used = 0;
        // Drain the converter: at the end of input it still holds its filter's tail.
        for (;;) {
            float out[blockFrames];
            SRC_DATA data{};
            data.data_in = mono_.data() + used;
            data.input_frames = static_cast<long>(frames - used);
            data.data_out = out;
            data.output_frames = static_cast<long>(blockFrames);
            data.end_of_input = last ? 1 : 0;
            data.src_ratio = ratio;
            if (const int code = src_process(resampler_, &data); code != 0) {
                error_ = src_strerror(code);
                return false;
            }
            used += static_cast<std::size_t>(data.input_frames_used);
            converted_.insert(converted_.end(), out, out + data.output_frames_gen);
            if (used >= frames && (!last || data.output_frames_gen == 0)) {
                break;
            }
        }
        samples = converted_.data();
        produced = converted_.size();
        if (rate_ < engineSampleRate) {
            fillMissingBand(converted_);
        }
    }
    const std::size_t old = pending_.size();
    pending_.resize(old + produced);
    src_float_to_short_array(samples, pending_.data() + old, static_cast<int>(produced));
    if (last) {
        ended_ = true;
    }
    return produced > 0 || !last;
}

void AudioReader::fillMissingBand(std::vector<float>& samples) {
    // Audio brought up from a lower rate has nothing at all above its old Nyquist frequency, and
    // the engine's filter bank, trained on wideband speech that always has some noise up there,
    // reads the empty bands as far from any speech it knows. A low noise floor, pushed towards
    // the top of the band (the second difference of triangular noise: its power falls 12 dB per
    // octave below 8 kHz, so the speech band keeps next to none of it), fills them as the models
    // expect. Plain dither of one 16-bit step, as sox adds when it raises a rate, is too quiet
    // to matter. A fixed seed keeps a file's transcript the same from run to run.
    constexpr float amplitude = 48.0F / 32768.0F;
    std::uniform_real_distribution<float> step(0.0F, amplitude);
    for (float& sample : samples) {
        const float noise = step(noise_) - step(noise_);
        sample += noise - 2 * lastNoise_[0] + lastNoise_[1];
        lastNoise_[1] = lastNoise_[0];
        lastNoise_[0] = noise;
    }
}

std::size_t AudioReader::read(std::int16_t* out, std::size_t capacity) {
    boundStandardErrorCapture();
    while (pending_.size() - pendingStart_ < capacity && produce()) {
    }
    if (failed()) {
        return 0;
    }
    const std::size_t count = std::min(capacity, pending_.size() - pendingStart_);
    std::copy_n(pending_.data() + pendingStart_, count, out);
    pendingStart_ += count;
    // Keep the buffer from growing: drop what has been handed out.
    if (pendingStart_ > 0 && pendingStart_ == pending_.size()) {
        pending_.clear();
        pendingStart_ = 0;
    } else if (pendingStart_ > blockFrames * 4) {
        pending_.erase(pending_.begin(),
                       pending_.begin() + static_cast<std::ptrdiff_t>(pendingStart_));
        pendingStart_ = 0;
    }
    return count;
}

} // namespace speech::linux_backend
