// Decoding utterances on several cores: each utterance is decoded in a child process forked
// from this one once the model is loaded. A child starts from the loaded decoder as it was
// before any decoding (its pages shared with this process until written), decodes its one
// utterance, writes the text on a pipe and ends. So an utterance's text never depends on which
// worker decoded it or on what was decoded before, and the joined texts are the same whether
// one worker or eight did the work.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

namespace speech::linux_backend {

// Workers to decode on: the cores this process may run on (its affinity mask), at most 8, at
// least 1.
std::size_t decodingWorkerCount();

class DecodingWorkers {
public:
    // Runs in a child: the utterance's text, or none when the engine failed.
    using Decode = std::function<std::optional<std::string>()>;

    explicit DecodingWorkers(std::size_t workers);
    // Kills and reaps the children still running: nothing outlives a failed decode.
    ~DecodingWorkers();
    DecodingWorkers(const DecodingWorkers&) = delete;
    DecodingWorkers& operator=(const DecodingWorkers&) = delete;

    // Starts decoding the next utterance in a child, first waiting for a free worker. When no
    // child can be started even with none running (a process or descriptor limit), decodes it
    // here instead, and every later one too. False once any worker has failed (then nothing
    // more is started).
    bool submit(const Decode& decode);
    // Decodes the next utterance here, in this process, while the children go on: for the last
    // utterance, after which nothing is forked from the decoder any more. False when it or an
    // earlier one failed.
    bool decodeHere(const Decode& decode);
    // Waits for every utterance submitted; false when a worker failed.
    bool finish();

    // The texts of the leading utterances whose decoding has finished, in order.
    std::vector<std::string> finishedInOrder() const;

private:
    struct Child {
        pid_t pid;
        int output;
        std::size_t utterance;
        std::string bytes;
    };
    // Blocks until one child has ended and records its text (or the failure).
    void reapOne();

    std::size_t workers_;
    std::vector<Child> running_;
    std::vector<std::optional<std::string>> texts_;
    bool failed_ = false;
    bool inProcess_ = false;
};

} // namespace speech::linux_backend
