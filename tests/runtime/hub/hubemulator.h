#pragma once
// Starts tests/runtime/hub/hub_emulator.py (a loopback model hub) as a child process and stops it.
// Plain C++ (no test framework), so both the runtime's and the app's tests use it. A fixture
// that cannot start the emulator throws: the test fails, it does not skip.
#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <sys/wait.h>
#include <unistd.h>

#ifndef ORISONA_HUB_EMULATOR
#error "ORISONA_HUB_EMULATOR must name hub_emulator.py"
#endif

namespace orisona::testing_support {

class HubEmulator {
public:
    // Serves the files of `filesDir` as repository `repo`. `fault` is one of the emulator's
    // fault modes (empty: none); a non-empty `tlsDir` makes both servers speak HTTPS.
    HubEmulator(const std::string& repo, const std::filesystem::path& filesDir, const std::filesystem::path& workDir,
        const std::string& fault = {}, const std::filesystem::path& tlsDir = {})
        : m_tls(!tlsDir.empty())
    {
        std::filesystem::create_directories(workDir);
        const std::filesystem::path portsFile = workDir / ("ports-" + std::to_string(::getpid()) + "-"
                                                    + std::to_string(s_counter++) + ".json");
        std::filesystem::remove(portsFile);
        m_logFile = portsFile.string() + ".log";
        std::vector<std::string> args { "python3", ORISONA_HUB_EMULATOR, "--repo", repo, "--files", filesDir.string(),
            "--ports-file", portsFile.string() };
        if (!fault.empty())
            args.insert(args.end(), { "--fault", fault });
        if (m_tls)
            args.insert(args.end(), { "--tls-dir", tlsDir.string() });
        m_pid = ::fork();
        if (m_pid < 0)
            throw std::runtime_error("cannot fork the hub emulator");
        if (m_pid == 0) {
            std::FILE* log = std::fopen(m_logFile.c_str(), "w");
            if (log)
                ::dup2(fileno(log), STDOUT_FILENO);
            std::vector<char*> argv;
            for (auto& a : args)
                argv.push_back(a.data());
            argv.push_back(nullptr);
            ::execvp("python3", argv.data());
            ::_exit(127);
        }
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (!std::filesystem::exists(portsFile)) {
            int status = 0;
            if (::waitpid(m_pid, &status, WNOHANG) == m_pid) {
                m_pid = -1;
                throw std::runtime_error("the hub emulator (python3 " ORISONA_HUB_EMULATOR ") exited at start");
            }
            if (std::chrono::steady_clock::now() > deadline) {
                stop();
                throw std::runtime_error("the hub emulator did not start within 60 s");
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        std::ifstream in(portsFile);
        std::stringstream text;
        text << in.rdbuf();
        m_hubPort = field(text.str(), "hub");
        m_cdnPort = field(text.str(), "cdn");
        const std::string s = text.str();
        const auto at = s.find("\"commit\": \"");
        if (at != std::string::npos)
            m_commit = s.substr(at + 11, 40);
    }
    ~HubEmulator() { stop(); }
    HubEmulator(const HubEmulator&) = delete;
    HubEmulator& operator=(const HubEmulator&) = delete;

    std::string endpoint() const
    {
        return std::string(m_tls ? "https" : "http") + "://127.0.0.1:" + std::to_string(m_hubPort);
    }
    const std::string& commit() const { return m_commit; }
    // The request log: one line per request, "hub|cdn METHOD PATH auth=yes|no range=…".
    std::string log() const
    {
        std::ifstream in(m_logFile);
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }
    void stop()
    {
        if (m_pid > 0) {
            ::kill(m_pid, SIGTERM);
            int status = 0;
            ::waitpid(m_pid, &status, 0);
            m_pid = -1;
        }
    }

private:
    static int field(const std::string& json, const std::string& name)
    {
        const auto at = json.find("\"" + name + "\": ");
        if (at == std::string::npos)
            throw std::runtime_error("the hub emulator's ports file lacks " + name);
        return std::stoi(json.substr(at + name.size() + 4));
    }

    static inline int s_counter = 0;
    bool m_tls = false;
    pid_t m_pid = -1;
    int m_hubPort = 0;
    int m_cdnPort = 0;
    std::string m_commit;
    std::string m_logFile;
};

} // namespace orisona::testing_support
