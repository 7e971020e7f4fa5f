#pragma once
// The six organs a persona may have beside her thinking model, in one table: everything that goes through them all
// (the record's file, requests, views, the health check) iterates it instead of naming the organs one by one.
//
//     for (const OrganInfo& organ : kOrgans) {
//         view[organ.name] = model_view(organ_model(persona, organ.kind));
//     }
#include <array>
#include <cstddef>
#include <string_view>

namespace orvanta {

enum class OrganKind { imagination, mouth, eye, ear, teacher, researcher };

struct OrganInfo {
    OrganKind kind;
    std::string_view name;        // its key in config.json, in requests and in views
    std::string_view capability;  // what the person loses when it is switched off; empty when it is never switched off
};

// In the order of the record's file.
inline constexpr std::array<OrganInfo, 6> kOrgans{{{OrganKind::imagination, "imagination", "Imagination"},
                                                   {OrganKind::mouth, "mouth", "Speaking"},
                                                   {OrganKind::eye, "eye", "Vision"},
                                                   {OrganKind::ear, "ear", "Hearing"},
                                                   {OrganKind::teacher, "teacher", "Escalation"},
                                                   {OrganKind::researcher, "researcher", ""}}};

constexpr const OrganInfo& organ_info(OrganKind kind) { return kOrgans[static_cast<std::size_t>(kind)]; }

// The organ's model field of any record that names the organs alike (a persona, a create or update request).
template <typename Record>
constexpr auto& organ_model(Record& record, OrganKind kind) {
    switch (kind) {
        case OrganKind::imagination:
            return record.imagination;
        case OrganKind::mouth:
            return record.mouth;
        case OrganKind::eye:
            return record.eye;
        case OrganKind::ear:
            return record.ear;
        case OrganKind::teacher:
            return record.teacher;
        case OrganKind::researcher:
            break;
    }
    return record.researcher;
}

}  // namespace orvanta
