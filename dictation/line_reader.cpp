#include "line_reader.h"

#include "utf8.h"

#include <string>
#include <vector>

void readLines(const ReadFunction& read, const std::function<void(std::string_view)>& line,
               std::size_t bufferSize) {
    std::vector<char> buffer(bufferSize);
    std::string pending;
    for (;;) {
        const std::size_t count = read(buffer.data(), buffer.size());
        if (count == 0) {
            // A last line without a line feed is still a line.
            if (!pending.empty()) {
                line(pending);
            }
            return;
        }
        std::size_t start = 0;
        const std::string_view chunk(buffer.data(), count);
        for (std::size_t end; (end = chunk.find('\n', start)) != std::string_view::npos;
             start = end + 1) {
            if (pending.empty()) {
                // The usual case, a whole line within one read: no copy.
                line(chunk.substr(start, end + 1 - start));
            } else {
                pending.append(chunk.substr(start, end + 1 - start));
                line(pending);
                // A huge line must not keep its memory for the helper's whole life.
                if (pending.capacity() > 16 * bufferSize) {
                    std::string().swap(pending);
                } else {
                    pending.clear();
                }
            }
        }
        pending.append(chunk.substr(start));
    }
}

std::string commandLineFromBytes(std::string_view bytes) {
    if (!bytes.empty() && bytes.back() == '\n') {
        bytes.remove_suffix(1);
        if (!bytes.empty() && bytes.back() == '\r') {
            bytes.remove_suffix(1);
        }
    }
    return decodeUtf8Lossy(bytes);
}
