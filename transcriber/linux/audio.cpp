#include "audio.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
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

} // namespace

std::unique_ptr<AudioReader> AudioReader::open(const std::string& path, std::string& error) {
    // Non-blocking, so that a FIFO without a writer (or a device) cannot hold the open; only a
    // regular file goes on, and reading it never blocks anyway. The same descriptor is what
    // libsndfile reads: nothing can swap the file between the check and the read.
    const int descriptor = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (descriptor < 0) {
        error = "System error : " + std::string(std::strerror(errno)) + ".";
        return nullptr;
    }
    std::unique_ptr<AudioReader> reader(new AudioReader);
    reader->descriptor_ = descriptor;
    struct stat status;
    if (::fstat(descriptor, &status) != 0) {
        error = "System error : " + std::string(std::strerror(errno)) + ".";
        return nullptr;
    }
    if (!S_ISREG(status.st_mode)) {
        error = std::string("The audio path names ") + kindOfFile(status.st_mode) +
                ", not a regular file.";
        return nullptr;
    }
    if (const int flags = ::fcntl(descriptor, F_GETFL); flags >= 0) {
        ::fcntl(descriptor, F_SETFL, flags & ~O_NONBLOCK);
    }
    SF_INFO info{};
    // The reader keeps the descriptor and closes it after libsndfile is done with it.
    SNDFILE* file = sf_open_fd(descriptor, SFM_READ, &info, SF_FALSE);
    if (file == nullptr) {
        error = sf_strerror(nullptr);
        return nullptr;
    }
    reader->file_ = file;
    if (info.channels < 1 || info.samplerate < 1) {
        error = "File has no audio channels or no sample rate.";
        return nullptr;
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
            error = src_strerror(code);
            return nullptr;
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
            if (sf_error(file_) != SF_ERR_NO_ERROR) {
                error_ = sf_strerror(file_);
            }
            return false;
        }
        return true;
    }
    std::vector<float> interleaved(blockFrames * static_cast<std::size_t>(channels_));
    const sf_count_t count = sf_readf_float(file_, interleaved.data(), blockFrames);
    if (count < 0 || (count == 0 && sf_error(file_) != SF_ERR_NO_ERROR)) {
        error_ = sf_strerror(file_);
        return false;
    }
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
    }
    const std::size_t old = pending_.size();
    pending_.resize(old + produced);
    src_float_to_short_array(samples, pending_.data() + old, static_cast<int>(produced));
    if (last) {
        ended_ = true;
    }
    return produced > 0 || !last;
}

std::size_t AudioReader::read(std::int16_t* out, std::size_t capacity) {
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
