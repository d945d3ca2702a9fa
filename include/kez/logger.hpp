#pragma once

// The process-wide logger: one line per call, to standard error and appended
// to "kezmora.log" in the current working directory, which rotates into
// numbered backups (".1" newest to ".5" oldest) once it reaches 10 MiB.
// Its settings are fixed. Lines never interleave: one mutex guards the
// formatting, both writes and the rotation.

#include <cstdint>
#include <fstream>
#include <mutex>
#include <string>
#include <string_view>

namespace kez::logging {

enum class LogLevel : std::int32_t {
    DEBUG = 0,
    INFO = 1,
    WARN = 2,
    ERROR = 3,
    CRITICAL = 4,
    ANOMALY = 5,
};

class Logger {
public:
    static Logger& instance();

    // `file` and `line` name the logging call itself; an empty file leaves
    // the source location out of the line. Never reports a failure.
    void log(LogLevel level, std::string_view message, std::string_view file, std::int32_t line);

    // "2025-01-31 14:02:07.045 [thread] [INFO] file:line - message"
    std::string format_message(LogLevel level, std::string_view message, std::string_view file,
                               std::int32_t line) const;

    // Closes `stream`, shifts path.1 .. path.(n-1) up by one (dropping the
    // oldest), renames path to path.1 and reopens path empty.
    void rotate_file(const std::string& path, std::ofstream& stream);

    Logger(const Logger&) = delete;
    Logger& operator=(const Logger&) = delete;

    static constexpr LogLevel min_level = LogLevel::INFO;
    static constexpr bool console_output = true;
    static constexpr bool file_output = true;
    static constexpr const char* log_file = "kezmora.log";
    static constexpr std::uint64_t max_file_size = 10485760;
    static constexpr std::uint64_t max_files = 5;
    static constexpr bool include_timestamp = true;
    static constexpr bool include_thread_id = true;
    static constexpr bool include_source_location = true;

private:
    Logger() = default;
    ~Logger();

    void set_up();
    void write_to_file(const std::string& line);

    std::ofstream log_stream;
    std::mutex mutex;
    std::once_flag initialized;
};

}  // namespace kez::logging

// Logs with the caller's own source location.
#define KEZ_LOG(level, message) ::kez::logging::Logger::instance().log((level), (message), __FILE__, __LINE__)
