// Opening the audio file for the main flow with AVFAudio, and the system's description of what
// went wrong.
#include "backend.h"

namespace speech {

AudioFile openAudioFileForReading(const FileUrl& url, Error& error) {
    @autoreleasepool {
        NSURL* fileUrl = urlFrom(url);
        NSError* failure = nil;
        AVAudioFile* file = nil;
        if (fileUrl == nil) {
            failure = [NSError errorWithDomain:NSCocoaErrorDomain
                                          code:NSFileReadInvalidFileNameError
                                      userInfo:nil];
        } else {
            file = [[AVAudioFile alloc] initForReading:fileUrl error:&failure];
        }
        if (file == nil) {
            // A nil result always comes with an error object; the fallback text is only a guard.
            error.localizedDescription =
                failure != nil ? describe(failure) : "The audio file could not be opened.";
            return nullptr;
        }
        return std::make_shared<AudioFileObject>(AudioFileObject{file});
    }
}

} // namespace speech
