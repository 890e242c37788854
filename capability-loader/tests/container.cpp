#include "container.h"

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace container {

Container::Container() {
    std::string pattern = (fs::temp_directory_path() / "quarrow-test-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) {
        throw std::runtime_error("mkdtemp failed");
    }
    root = pattern;
    data_tmp = root / "Containers/Data/Application/5B1C2D3E-0001/tmp";
    const fs::path bundle = root / "Containers/Bundle/Application/5B1C2D3E-0002/Host.app";
    fs::create_directories(data_tmp);
    fs::create_directories(bundle);
    fs::create_directories(root / "bin");
    bundle_host = bundle / "Host";
    plain_host = root / "bin/host";
    fs::copy_file(Built::host(), bundle_host);
    fs::copy_file(Built::host(), plain_host);
    config_dir = root / "config";
    fs::create_directories(config_dir);
    config = config_dir / "capabilities.tsv";
    record = root / "record.txt";
}

Container::~Container() {
    std::error_code ignored;
    fs::remove_all(root, ignored);
}

void Container::write_config_exactly(const std::string& content) {
    const fs::path staging = root / "staging.tsv";
    {
        std::ofstream out(staging, std::ios::binary | std::ios::trunc);
        out << content;
    }
    fs::rename(staging, config);
}

std::string Container::write_config(const std::string& lines) {
    const std::string probe = (root / ("probe-" + std::to_string(++version_) + ".so")).string();
    write_config_exactly(lines + "all\t" + probe + "\n");
    return "could not load " + probe + ":";
}

std::string Container::record_env(const std::string& more) const {
    return "QUARROW_TEST_RECORD=" + record.string() + (more.empty() ? "" : ";" + more);
}

std::vector<std::string> Container::records() const {
    std::vector<std::string> lines;
    std::ifstream in(record);
    for (std::string line; std::getline(in, line);) {
        lines.push_back(line);
    }
    return lines;
}

std::vector<std::string> Container::records_of(const std::string& name_and_event) const {
    std::vector<std::string> matching;
    for (const auto& line : records()) {
        if (line.rfind(name_and_event + " ", 0) == 0) {
            matching.push_back(line);
        }
    }
    return matching;
}

std::string Container::preload() {
    const std::string asan = QUARROW_ASAN_RUNTIME;
    return asan.empty() ? Built::library() : asan + ":" + Built::library();
}

std::vector<std::string> Container::command(const fs::path& host, const std::string& tmpdir,
                                            const std::string& config_path,
                                            const std::vector<std::string>& arguments) const {
    std::vector<std::string> argv{Built::launcher()};
    argv.push_back(tmpdir.empty() ? "-TMPDIR" : "TMPDIR=" + tmpdir);
    argv.push_back(config_path.empty() ? "-QUARROW_CAPABILITIES_CONFIG"
                                       : "QUARROW_CAPABILITIES_CONFIG=" + config_path);
    argv.push_back("LD_PRELOAD=" + preload());
    argv.push_back("--");
    argv.push_back(host.string());
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    return argv;
}

std::vector<std::string> Container::command(const std::vector<std::string>& arguments) const {
    return command(bundle_host, data_tmp.string(), config.string(), arguments);
}

bool has_loader_thread(int pid) {
    const fs::path tasks = fs::path("/proc") / std::to_string(pid) / "task";
    std::error_code error;
    for (const auto& task : fs::directory_iterator(tasks, error)) {
        std::ifstream comm(task.path() / "comm");
        std::string name;
        std::getline(comm, name);
        if (name == "quarrow") {
            return true;
        }
    }
    return false;
}

} // namespace container
