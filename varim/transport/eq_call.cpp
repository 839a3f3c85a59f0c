/*
 * Forwards client requests to the Resolver held by the process-wide PrivateArea, adding little
 * more than clearing outputs and printing table frames. During static initialization it also
 * installs the functions that give remote procedure calls their facility and program names. The
 * facility name is shared by the whole process and guarded by its own mutex.
 */
#include "varim/transport/eq_call.h"

#include <cstdio>

#include "varim/naming/eq_ens.h"
#include "varim/naming/private_area.h"
#include "varim/transport/rpc_credentials.h"

namespace varim {

// Defined ahead of credential_sources_installed: variables of one file are initialized in order,
// and the getter installed there locks this mutex.
EqCall::ProcessFacility EqCall::process_facility_;

namespace {

const char* procname_source() { return client_procname_get(); }

// The credentials of remote procedure calls name this process by the
// facade's facility and program name.
const bool credential_sources_installed = [] {
    // Functions rather than strings are installed, so the names need not be known yet at this
    // point.
    set_credentials_facility_source(&EqCall::get_process_facility);
    set_credentials_program_source(&procname_source);
    return true;
}();

}  // namespace

EqCall::EqCall()
{
    (void)credential_sources_installed;
    PrivateArea* area = PrivateArea::get();
    ens = area->ens.get();
    resolver = area->resolver.get();
}

int EqCall::get(EqAdr* address, EqData* input, EqData* output)
{
    // Cleared before the Resolver runs, so one object passed as both input and output would lose
    // its input.
    output->init();
    return resolver->get(address, input, output);
}

int EqCall::set(EqAdr* address, EqData* input, EqData* output)
{
    output->init();
    return resolver->set(address, input, output);
}

int EqCall::names(EqAdr* address, EqData* output)
{
    output->init();
    return resolver->names(address, output);
}

int EqCall::get_monitor(EqAdr* address, EqData* input, EqData* output, int flags, float rate,
                        MonitorCallback callback, void* user_data)
{
    // Unlike in get and set, the output is passed on without being cleared.
    return resolver->get_monitor(address, input, output, flags, rate, callback, user_data);
}

int EqCall::clear_monitor(EqAdr* address, EqData* result, int keep)
{
    return resolver->clear_monitor(address, result, keep);
}

std::future<void> EqCall::subscribe(EqAdr& address, std::function<void(EqData&)> callback)
{
    return resolver->subscribe(address, std::move(callback));
}

std::future<void> EqCall::unsubscribe(EqAdr& address) { return resolver->unsubscribe(address); }

int EqCall::update(int classes)
{
    resolver->update(classes);
    return 0;
}

int EqCall::get_option(EqAdr* address, EqData* input, EqData* output, EqOption option)
{
    output->init();
    return resolver->get_option(address, input, output, option);
}

int EqCall::set_option(EqAdr* address, EqData* input, EqData* output, EqOption option)
{
    output->init();
    return resolver->set_option(address, input, output, option);
}

std::vector<EqCall::MonitorInfo> EqCall::list_monitors() const { return resolver->list_monitors(); }

int EqCall::servers()
{
    std::printf("Server,   Host,   Protocol,   ProgNo,   State,   Ref_count,   CallTime\n");
    // The parentheses matter: braces would make a string of two characters instead of 70 dashes.
    const std::string dashes(70, '-');
    std::printf("%s\n", dashes.c_str());
    // Flushed so that the heading is out before the Resolver starts its own work.
    std::fflush(stdout);
    resolver->servers();
    std::printf("%s\n", dashes.c_str());
    std::fflush(stdout);
    return 0;
}

int EqCall::monitors()
{
    std::printf("List of all used monitors --> last_data (monitor type, update rate, protocol)\n");
    std::printf("%s\n", std::string(78, '-').c_str());
    std::fflush(stdout);
    const int n = resolver->monitors();
    std::printf("\nNumber of monitors = %d\n", n);
    std::printf("--------------------\n");
    std::fflush(stdout);
    return 0;
}

// Makes the same Resolver call as monitors(), but returns the number instead of printing it.
int EqCall::monitors_count() const { return resolver->monitors(); }

void EqCall::disconnect() { resolver->disconnect(); }

std::string EqCall::get_process_facility()
{
    std::lock_guard<std::mutex> lock(process_facility_.mutex);
    // The copy is made while the lock is still held, so the caller's string is independent of
    // later changes.
    return process_facility_.name;
}

void EqCall::set_process_facility(const std::string& name)
{
    std::lock_guard<std::mutex> lock(process_facility_.mutex);
    process_facility_.name = name;
}

Resolver* client_get() { return PrivateArea::get()->resolver.get(); }

// Points into the buffer of program_name, so it holds only while that string is not modified.
const char* client_procname_get() { return PrivateArea::get()->program_name.c_str(); }

std::shared_ptr<NameService> get_name_service() { return PrivateArea::get()->ens->name_service; }

}  // namespace varim
