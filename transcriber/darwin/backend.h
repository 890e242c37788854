// What the parts of the transcriber's macOS backend share: strings and URLs from Foundation and
// the audio file record that the analyzer reads. Objective-C++ with ARC: the Objective-C objects
// held in the handle records of the backend are strong references that ARC releases with the
// record.
#pragma once

#include "../speech.h"

#import <AVFAudio/AVFAudio.h>
#import <Foundation/Foundation.h>

#include <string>

namespace speech {

// nil when the bytes are not UTF-8: Foundation's string initialisers refuse them.
inline NSString* stringFrom(const std::string& bytes) {
    return [[NSString alloc] initWithBytes:bytes.data()
                                    length:bytes.size()
                                  encoding:NSUTF8StringEncoding];
}

inline std::string utf8(NSString* string) {
    const char* bytes = string.UTF8String;
    return bytes != nullptr ? std::string(bytes) : std::string();
}

inline std::string describe(NSError* error) {
    return utf8(error.localizedDescription);
}

// The NSURL of a FileUrl. fileURLWithPath: takes a string and must not be given an empty path,
// so a path that is empty or not UTF-8 (no file on macOS has such a name) gives nil.
inline NSURL* urlFrom(const FileUrl& url) {
    NSString* path = stringFrom(url.path);
    if (path == nil || path.length == 0) {
        return nil;
    }
    return [NSURL fileURLWithPath:path];
}

struct AudioFileObject {
    AVAudioFile* file;
};

} // namespace speech
