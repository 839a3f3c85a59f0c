// The one process-wide state of the client library: the program's name,
// the name-service facade and the Resolver. Building it starts the protocol
// modules and installs the library's SIGPIPE handler; destroying it at
// process exit stops them again, after the Resolver has released every
// server connection.
#pragma once

#include <memory>
#include <string>

class eq_ens;

namespace varim {

class Resolver;

class PrivateArea {
public:
    // The one instance, built on the first call (thread-safe).
    static PrivateArea* get();

    PrivateArea();
    ~PrivateArea();
    PrivateArea(const PrivateArea&) = delete;
    PrivateArea& operator=(const PrivateArea&) = delete;

    // Installs the SIGPIPE handler as the constructor does; the result of
    // sigaction. The handler's line shows the local time when it is
    // written, by the time-zone rules in force at install (learnt for the
    // next ten years, daylight-saving changes included); a later change of
    // the process's zone (TZ, /etc/localtime) is followed only by installing
    // again.
    static int install_sigpipe_handler();

    std::string program_name;
    std::unique_ptr<eq_ens> ens;
    std::unique_ptr<Resolver> resolver;
};

// Set when the load-time initialiser ran (see private_area_init.cpp);
// nothing in the library reads it.
extern PrivateArea* private_area_ptr;

// The running program's command name as the process table records it (at
// most 16 characters); empty when it cannot be read.
std::string getexecname();

// Start and stop of the protocol modules (kosp bridge, EPICS).
void pmod_init();
void pmod_fini();

}  // namespace varim

// The SIGPIPE handler: logs the signal and ignores it.
void sig_handler(int signal);
