// Audio files on Linux: libsndfile reads them, libsamplerate brings them to the engine's format.
#pragma once

#include "../speech.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <random>
#include <samplerate.h>
#include <sndfile.h>
#include <string>
#include <vector>

namespace speech::linux_backend {

// The rate the speech engine's models are trained for.
constexpr int engineSampleRate = 16000;

// An audio file read as a stream of 16 kHz mono 16-bit samples: channels are averaged, other
// rates are converted (lower ones with a noise floor where they have no band). Memory stays the
// same whatever the file's length.
class AudioReader {
public:
    // Opens `path` once, as a regular file only; none with `error` set to a readable reason (for
    // what is not audio, libsndfile's description) when it cannot be read, or marked
    // `outOfMemory` when memory ran out before the file could be judged.
    static std::unique_ptr<AudioReader> open(const std::string& path, Error& error);
    ~AudioReader();
    AudioReader(const AudioReader&) = delete;
    AudioReader& operator=(const AudioReader&) = delete;

    // Up to `capacity` samples into `out`; fewer only at the end of the file, 0 after it or on
    // a read or conversion error (then `failed()` is true and `error()` says why).
    std::size_t read(std::int16_t* out, std::size_t capacity);
    bool failed() const { return !error_.empty(); }
    const std::string& error() const { return error_; }

private:
    AudioReader() = default;
    // Appends the next block of the file to `pending_`; false at the end or on error. An error
    // after some audio has been read ends the audio instead: a damaged or truncated file
    // transcribes up to the damage.
    bool produce();
    // Fills the band that audio raised from a lower rate lacks.
    void fillMissingBand(std::vector<float>& samples);

    int descriptor_ = -1;
    SNDFILE* file_ = nullptr;
    SRC_STATE* resampler_ = nullptr;
    int channels_ = 1;
    int rate_ = engineSampleRate;
    bool direct_ = false; // 16 kHz mono 16-bit PCM: read as is, no conversion at all
    bool ended_ = false;
    bool readSome_ = false;
    std::minstd_rand noise_{20261218};
    float lastNoise_[2] = {0, 0};
    std::string error_;
    std::vector<float> mono_, converted_;
    std::vector<std::int16_t> pending_;
    std::size_t pendingStart_ = 0;
};

// The reader the main flow opened for `path`, handed over once: the decoder reads the very
// descriptor that was checked, never the path a second time. None when nothing is open there.
std::unique_ptr<AudioReader> claimOpenedAudio(const std::string& path);

} // namespace speech::linux_backend
