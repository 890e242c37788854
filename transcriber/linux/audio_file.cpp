// Opening the audio file for the main flow, with libsndfile's description of what went wrong.
#include "../speech.h"
#include "audio.h"

#include <map>
#include <mutex>

namespace speech {

struct AudioFileObject {};

namespace {

// Readers the main flow opened and the recognizer has not yet taken, by path.
std::mutex openedMutex;
std::map<std::string, std::unique_ptr<linux_backend::AudioReader>>& opened() {
    static auto* readers = new std::map<std::string, std::unique_ptr<linux_backend::AudioReader>>;
    return *readers;
}

} // namespace

AudioFile openAudioFileForReading(const FileUrl& url, Error& error) {
    auto reader = linux_backend::AudioReader::open(url.path, error);
    if (!reader) {
        return nullptr;
    }
    const std::lock_guard lock(openedMutex);
    opened()[url.path] = std::move(reader);
    return std::make_shared<AudioFileObject>();
}

namespace linux_backend {

std::unique_ptr<AudioReader> claimOpenedAudio(const std::string& path) {
    const std::lock_guard lock(openedMutex);
    const auto found = opened().find(path);
    if (found == opened().end()) {
        return nullptr;
    }
    auto reader = std::move(found->second);
    opened().erase(found);
    return reader;
}

} // namespace linux_backend

} // namespace speech
