// Logging bridge to Python's `logging`. Build a message only when the level is
// enabled: `if (auto lg = kx::log::Logger(name); lg.enabled(kx::log::DEBUG)) lg.debug(...)`.
#pragma once

#include "py.hpp"

namespace kx::log {

enum Level : int { DEBUG = 10, INFO = 20, WARNING = 30, ERROR = 40, CRITICAL = 50 };

class Logger {
public:
    Logger() = default;
    explicit Logger(py::object logger) : logger_(std::move(logger)) {}
    // logging.getLogger(name)
    static Logger get(const std::string& name);

    bool enabled(int level) const;
    void log(int level, py::handle message) const;      // message is a str
    void log(int level, const std::string& message) const;  // message is valid UTF-8
    template <typename M> void debug(const M& m) const { if (enabled(DEBUG)) log(DEBUG, m); }
    template <typename M> void info(const M& m) const { if (enabled(INFO)) log(INFO, m); }
    template <typename M> void warning(const M& m) const { if (enabled(WARNING)) log(WARNING, m); }
    template <typename M> void error(const M& m) const { if (enabled(ERROR)) log(ERROR, m); }
    py::handle object() const { return logger_; }

private:
    py::object logger_;
};

// Builds a str from pieces: concat({py::str("Scanned "), path, py::str(": "), ...}).
py::str concat(std::initializer_list<py::handle> parts);

}  // namespace kx::log
