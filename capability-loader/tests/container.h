// A fake simulator app container on disk for the tests that preload the real library: a data
// container for TMPDIR, the host program copied into a bundle container (the "user" scope), a
// configuration directory and a record file that the fixture capability libraries append to.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace container {

namespace fs = std::filesystem;

// Built paths, passed in by CMake.
struct Built {
    static const char* library() { return QUARROW_LIBRARY; }
    static const char* launcher() { return QUARROW_TEST_LAUNCH; }
    static const char* host() { return QUARROW_TEST_HOST; }
};

class Container {
public:
    Container();
    ~Container();
    Container(const Container&) = delete;
    Container& operator=(const Container&) = delete;

    fs::path root;        // everything lives below it; removed at the end
    fs::path data_tmp;    // .../Containers/Data/Application/<id>/tmp, the app's TMPDIR
    fs::path bundle_host; // the host program under .../Containers/Bundle/Application/<id>/
    fs::path plain_host;  // the host program outside any bundle container
    fs::path config_dir;
    fs::path config;
    fs::path record;

    // Replaces the configuration file by renaming a new file over it, from outside the watched
    // directory so that the change is one rename. A line for a missing probe library is added
    // at the end, named after the new version; its "could not load" message shows that a pass
    // has read this version. Returns that message's distinctive part.
    std::string write_config(const std::string& lines);
    // The same without a probe line: the file holds exactly `content`.
    void write_config_exactly(const std::string& content);

    // The environment field that makes the fixtures record into `record`, followed by `more`.
    std::string record_env(const std::string& more = "") const;

    // The record file's lines.
    std::vector<std::string> records() const;
    // The record lines of one fixture and event ("a loaded", "s startup").
    std::vector<std::string> records_of(const std::string& name_and_event) const;

    // The launcher's command line: the loader preloaded (after the ASan runtime when built with
    // it) into `host` with TMPDIR and the configuration path set, or unset when empty.
    std::vector<std::string> command(const fs::path& host, const std::string& tmpdir,
                                     const std::string& config_path,
                                     const std::vector<std::string>& arguments = {}) const;
    std::vector<std::string> command(const std::vector<std::string>& arguments = {}) const;

    // The LD_PRELOAD value for the loader.
    static std::string preload();

private:
    int version_ = 0;
};

// Whether process `pid` runs a thread named "quarrow", the loader's queue thread.
bool has_loader_thread(int pid);

} // namespace container
