// SPDX-License-Identifier: ISC
// Runs a built fsm program as a web server would: environment, working directory, body on stdin.
#pragma once

#include <sys/resource.h>

#include <functional>
#include <string>
#include <vector>

namespace fsmtest {

struct Request {
    std::string program;                     // path of fsmsave, fsmload or fsmmanage
    std::string cwd;                         // working directory of the program
    std::vector<std::string> env;            // the whole environment, "NAME=value"
    std::string body;                        // standard input
    bool as_nobody = false;                  // when root, run as user nobody so permissions apply
    rlim_t file_size_limit = RLIM_INFINITY;  // RLIMIT_FSIZE, SIGXFSZ ignored
    size_t kill_after = std::string::npos;   // SIGKILL once this many body bytes are in
    size_t pause_after = std::string::npos;  // after this many body bytes, call at_pause
    std::function<void()> at_pause;          // returns when the rest of the body may go
    bool hold_input = false;  // the body's pipe stays open after the body, as a connection may
};

struct Result {
    std::string out;
    std::string err;
    int status = -1;    // raw wait status
    size_t unread = 0;  // body bytes the program had not read when it exited
    bool exited_zero() const;
};

Result run(const Request& request);

// A documents directory "fsm" and a sibling "cgi-bin" in a fresh temporary directory.
class Site {
  public:
    Site();
    ~Site();
    const std::string& root() const {
        return root_;
    }
    std::string docs() const {
        return root_ + "/fsm";
    }
    std::string cgi() const {
        return root_ + "/cgi-bin";
    }
    // Names in the documents directory, sorted; a document's directory of
    // versions ("NAME.fsm.versions") is left out: versions() lists it.
    std::vector<std::string> files() const;
    // Names in the versions directory of a document ("doc.fsm"), by number.
    std::vector<std::string> versions(const std::string& document) const;
    // Bytes of a file in the documents directory; "<absent>" when it cannot be read.
    std::string read(const std::string& file) const;
    void write(const std::string& file, const std::string& bytes) const;

  private:
    std::string root_;
};

// The body of a request: name, password, content.
std::string body(const std::string& name, const std::string& password,
                 const std::string& content = "");

// A save with CONTENT_LENGTH the length of the body.
Request save_request(const Site& site, const std::string& body);
Request load_request(const Site& site, const std::string& body);
Request manage_request(const Site& site, const std::string& body);

// Saves of body that fail part way through it: the body ends 10 bytes short
// of its CONTENT_LENGTH, the disk is full after 4 KiB (RLIMIT_FSIZE), or the
// program is killed once half the body is sent.
Request save_cut_short(const Site& site, const std::string& body);
Request save_on_full_disk(const Site& site, const std::string& body);
Request save_killed_half_way(const Site& site, const std::string& body);

// The replies, as a client sees them.
std::string reply(const std::string& body);
extern const char kOk[];
extern const char kNoLength[];
extern const char kWriteFailed[];
extern const char kFileFailed[];
extern const char kRefused[];
extern const char kWrongPassword[];
extern const char kConflict[];
extern const char kUnknownVersion[];
extern const char kBadRequest[];
extern const char kVersionsDropped[];

// The listing of a documents directory that holds just this file.
inline std::vector<std::string> one(const std::string& name) {
    return {name};
}

// Shows bytes readably in failure messages.
std::string show(const std::string& bytes);

}  // namespace fsmtest
