#pragma once
// sd-bus, libsystemd's D-Bus client, for the desktop portal (and the tests' portal double).
//
// Where the development headers are installed they are used as they are. Where only the run-time library is (a
// machine without libsystemd-dev), the few calls this project makes are declared here exactly as the library exports
// them; sd-bus's ABI is stable, and these declarations follow its public header.

#if __has_include(<systemd/sd-bus.h>)
#include <systemd/sd-bus.h>
#else
#include <cstdint>

extern "C" {

typedef struct sd_bus sd_bus;
typedef struct sd_bus_message sd_bus_message;
typedef struct sd_bus_slot sd_bus_slot;

typedef struct sd_bus_error {
    const char* name;
    const char* message;
    int _need_free;
} sd_bus_error;

#define SD_BUS_ERROR_NULL \
    { nullptr, nullptr, 0 }

typedef int (*sd_bus_message_handler_t)(sd_bus_message* m, void* userdata, sd_bus_error* ret_error);

int sd_bus_open_user(sd_bus** ret);
int sd_bus_new(sd_bus** ret);
int sd_bus_set_address(sd_bus* bus, const char* address);
int sd_bus_set_bus_client(sd_bus* bus, int b);
int sd_bus_start(sd_bus* bus);
sd_bus* sd_bus_close_unref(sd_bus* bus);

int sd_bus_get_fd(sd_bus* bus);
int sd_bus_get_events(sd_bus* bus);
int sd_bus_get_timeout(sd_bus* bus, uint64_t* timeout_usec);
int sd_bus_process(sd_bus* bus, sd_bus_message** r);
int sd_bus_wait(sd_bus* bus, uint64_t timeout_usec);
int sd_bus_is_ready(sd_bus* bus);
int sd_bus_get_unique_name(sd_bus* bus, const char** unique);
int sd_bus_request_name(sd_bus* bus, const char* name, uint64_t flags);

int sd_bus_add_object(sd_bus* bus, sd_bus_slot** slot, const char* path, sd_bus_message_handler_t callback,
                      void* userdata);
int sd_bus_match_signal_async(sd_bus* bus, sd_bus_slot** ret, const char* sender, const char* path,
                              const char* interface, const char* member, sd_bus_message_handler_t callback,
                              sd_bus_message_handler_t install_callback, void* userdata);
int sd_bus_call_async(sd_bus* bus, sd_bus_slot** slot, sd_bus_message* m, sd_bus_message_handler_t callback,
                      void* userdata, uint64_t usec);
int sd_bus_emit_signal(sd_bus* bus, const char* path, const char* interface, const char* member, const char* types,
                       ...);
sd_bus_slot* sd_bus_slot_unref(sd_bus_slot* slot);

int sd_bus_message_new_method_call(sd_bus* bus, sd_bus_message** m, const char* destination, const char* path,
                                   const char* interface, const char* member);
sd_bus_message* sd_bus_message_unref(sd_bus_message* m);
int sd_bus_message_append(sd_bus_message* m, const char* types, ...);
int sd_bus_message_read(sd_bus_message* m, const char* types, ...);
int sd_bus_message_read_basic(sd_bus_message* m, char type, void* p);
int sd_bus_message_enter_container(sd_bus_message* m, char type, const char* contents);
int sd_bus_message_exit_container(sd_bus_message* m);
int sd_bus_message_skip(sd_bus_message* m, const char* types);
int sd_bus_message_peek_type(sd_bus_message* m, char* type, const char** contents);
int sd_bus_message_is_method_call(sd_bus_message* m, const char* interface, const char* member);
int sd_bus_message_is_method_error(sd_bus_message* m, const char* name);
const sd_bus_error* sd_bus_message_get_error(sd_bus_message* m);
const char* sd_bus_message_get_path(sd_bus_message* m);
const char* sd_bus_message_get_sender(sd_bus_message* m);
int sd_bus_reply_method_return(sd_bus_message* call, const char* types, ...);
int sd_bus_reply_method_errorf(sd_bus_message* call, const char* name, const char* format, ...);

void sd_bus_error_free(sd_bus_error* e);

}  // extern "C"
#endif

#include <memory>

namespace orvanta::dbus {

struct BusClose {
    void operator()(sd_bus* bus) const { sd_bus_close_unref(bus); }
};
struct SlotUnref {
    void operator()(sd_bus_slot* slot) const { sd_bus_slot_unref(slot); }
};
struct MessageUnref {
    void operator()(sd_bus_message* message) const { sd_bus_message_unref(message); }
};

// Owning handles: a bus is closed (never flushed, which could block) when its handle goes.
using Bus = std::unique_ptr<sd_bus, BusClose>;
using Slot = std::unique_ptr<sd_bus_slot, SlotUnref>;
using Message = std::unique_ptr<sd_bus_message, MessageUnref>;

}  // namespace orvanta::dbus
