// SPDX-License-Identifier: ISC
// A FastCGI responder for tests: starts a built program on a listening socket of its own, as a
// web server or a spawner does, and talks to it as the web server would.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace fsmtest {

class Responder {
  public:
    // Starts argv (the program, or a tracer and the program) in cwd with
    // a fresh listening socket as standard input. With start_now false it
    // starts at start(): a request sent before then waits whole in the
    // socket, so the responder's reads split the same way in every run.
    Responder(const std::vector<std::string>& argv, const std::string& cwd, bool start_now = true);
    void start();
    ~Responder();  // kills the responder if it still runs

    // One connection with one request. Call begin, then send the body in
    // pieces, then reply: the bytes of its standard output records, or
    // "<no reply>" when the connection ended before the end of the request.
    void begin(const std::vector<std::string>& env);
    void send(const std::string& bytes);  // a standard input record per 65535 bytes
    std::string reply();                  // ends the input, reads to the end of the request

    // begin, send and reply in one.
    std::string request(const std::vector<std::string>& env, const std::string& body);

    pid_t pid() const {
        return pid_;
    }
    // Sends sig (none when 0), waits up to a minute for the responder to exit,
    // then kills it; returns its wait status.
    int stop(int sig);

  private:
    std::vector<std::string> argv_;
    std::string cwd_;
    int listening_ = -1;
    std::string socket_path_;
    pid_t pid_ = -1;
    int connection_ = -1;
};

// The environment of a save or a load with the body's length.
std::vector<std::string> cgi_env(size_t body_length);

}  // namespace fsmtest
