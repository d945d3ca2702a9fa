#include "kez/logger.hpp"

#include <chrono>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <iostream>
#include <locale>
#include <sstream>
#include <system_error>
#include <thread>

namespace kez::logging {
namespace {

const char* level_name(LogLevel level) {
    switch (level) {
        case LogLevel::DEBUG: return "DEBUG";
        case LogLevel::INFO: return "INFO";
        case LogLevel::WARN: return "WARN";
        case LogLevel::ERROR: return "ERROR";
        case LogLevel::CRITICAL: return "CRITICAL";
        case LogLevel::ANOMALY: return "ANOMALY";
    }
    return "UNKNOWN";
}

// Local time with milliseconds, e.g. "2025-01-31 14:02:07.045".
std::string timestamp() {
    const auto now = std::chrono::system_clock::now();
    const std::time_t seconds = std::chrono::system_clock::to_time_t(now);
    const auto millis =
        std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
    std::tm local{};
    ::localtime_r(&seconds, &local);
    char text[64];
    const std::size_t length = std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &local);
    char fraction[8];
    std::snprintf(fraction, sizeof fraction, ".%03d", static_cast<int>(millis < 0 ? millis + 1000 : millis));
    return std::string(text, length) + fraction;
}

}  // namespace

Logger& Logger::instance() {
    static Logger logger;
    return logger;
}

Logger::~Logger() {
    {
        std::lock_guard<std::mutex> lock(mutex);
        if (log_stream.is_open()) log_stream.flush();
    }
    log_stream.close();
}

void Logger::set_up() {
    // A file that cannot be opened leaves file output silent for the rest of
    // the process; lines still reach standard error.
    if (file_output) log_stream.open(log_file, std::ios::out | std::ios::app | std::ios::binary);
}

void Logger::log(LogLevel level, std::string_view message, std::string_view file, std::int32_t line) {
    // The first call opens the file even when its own level is filtered out.
    std::call_once(initialized, [this] {
        std::lock_guard<std::mutex> lock(mutex);
        set_up();
    });
    if (static_cast<std::int32_t>(level) < static_cast<std::int32_t>(min_level)) return;

    std::lock_guard<std::mutex> lock(mutex);
    const std::string text = format_message(level, message, file, line);
    if (console_output) {
        std::cerr << text << '\n';
        std::cerr.flush();
    }
    if (file_output && log_stream.is_open()) write_to_file(text);
}

void Logger::write_to_file(const std::string& line) {
    log_stream << line << '\n';
    log_stream.flush();
    if (!log_stream) {
        // A failed write (a full disk) says nothing about the file's size:
        // rotating now would push out a backup for nothing. Clear the state
        // so that the next line is tried again.
        log_stream.clear();
        return;
    }
    log_stream.seekp(0, std::ios::end);
    const std::streamoff size = log_stream.tellp();
    if (size < 0) {
        log_stream.clear();
        return;
    }
    if (static_cast<std::uint64_t>(size) >= max_file_size) rotate_file(log_file, log_stream);
}

void Logger::rotate_file(const std::string& path, std::ofstream& stream) {
    namespace fs = std::filesystem;
    // Failures of the file-system steps are not reported (the logger never
    // reports to its callers); the worst outcome is a missing backup.
    std::error_code ignored;
    stream.close();
    const auto backup = [&path](std::uint64_t index) { return fs::path(path + "." + std::to_string(index)); };
    for (std::uint64_t i = max_files - 1; i >= 1; --i) {
        if (!fs::exists(backup(i), ignored)) continue;
        if (i == max_files - 1) fs::remove(backup(max_files), ignored);
        fs::rename(backup(i), backup(i + 1), ignored);
    }
    if (fs::exists(path, ignored)) fs::rename(path, backup(1), ignored);
    stream.clear();
    stream.open(path, std::ios::out | std::ios::app | std::ios::binary);
}

std::string Logger::format_message(LogLevel level, std::string_view message, std::string_view file,
                                   std::int32_t line) const {
    std::ostringstream out;
    out.imbue(std::locale::classic());  // no digit grouping in line numbers
    if (include_timestamp) out << timestamp() << ' ';
    if (include_thread_id) out << '[' << std::this_thread::get_id() << "] ";
    out << '[' << level_name(level) << "] ";
    if (include_source_location && !file.empty()) out << file << ':' << line << " - ";
    out << message;
    return out.str();
}

}  // namespace kez::logging
