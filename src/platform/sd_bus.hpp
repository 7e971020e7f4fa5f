#pragma once
// sd-bus, libsystemd's D-Bus client, for the desktop portal (and the tests' portal double), with owning handles.

#include <systemd/sd-bus.h>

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
