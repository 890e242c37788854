// Opening the audio file for the main flow, with libsndfile's description of what went wrong.
#include "../speech.h"
#include "audio.h"

namespace speech {

struct AudioFileObject {
    std::unique_ptr<linux_backend::AudioReader> reader;
};

AudioFile openAudioFileForReading(const FileUrl& url, Error& error) {
    std::string description;
    auto reader = linux_backend::AudioReader::open(url.path, description);
    if (!reader) {
        error.localizedDescription = description;
        return nullptr;
    }
    return std::make_shared<AudioFileObject>(AudioFileObject{std::move(reader)});
}

} // namespace speech
