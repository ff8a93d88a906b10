// Whether a loaded MEDL can run: the faults that the reader cannot see
// because every line of such a file is well formed.
#include "ttpc/fp1cni.h"
#include "ttpc/medl.h"

namespace {

// Positions 0 up to the first entry with eot = 1, or the whole table.
int cycle_length(const MedlTable *medl)
{
    for (int p = 0; p < MAX_TRANSMISSION_CYCLE_LENGTH; ++p)
        if (medl_bits(medl->slot_control_entry[p].eot, 1))
            return p + 1;
    return MAX_TRANSMISSION_CYCLE_LENGTH;
}

MedlCheck fault(MedlCheckResult result, int mode, int position, int channel)
{
    return {result, mode, position, channel};
}

// Channel c of one address entry: its I-frame flag, address and data length.
struct ChannelEntry {
    uint32_t i_frame;
    uint32_t address;
    int data_bytes;
};

ChannelEntry channel_entry(const ModeAddressEntry *entry, int channel)
{
    if (channel == 0)
        return {medl_bits(entry->ia, 1), medl_bits(entry->cni_address_cha, 14),
                int(medl_bits(entry->dafla, 4)) + 1};
    return {medl_bits(entry->ib, 1), medl_bits(entry->cni_address_chb, 14), int(medl_bits(entry->daflb, 4)) + 1};
}

} // namespace

MedlCheck check_medl(const MedlTable *medl)
{
    int cycle = cycle_length(medl);
    bool own_slot = false;
    for (int p = 0; p < cycle && !own_slot; ++p)
        own_slot = logical_name_equal(&medl->slot_control_entry[p].logical_name, &medl->role_list.logical_name);
    if (!own_slot)
        return fault(MEDL_NO_OWN_SLOT, -1, -1, -1);
    for (int p = 0; p < cycle; ++p) {
        const SlotControlEntry *slot = &medl->slot_control_entry[p];
        if (medl_bits(slot->sru_slot_duration, 16) == 0)
            return fault(MEDL_ZERO_SLOT_DURATION, -1, p, -1);
        bool sends = logical_name_equal(&slot->logical_name, &medl->role_list.logical_name);
        for (int m = 0; m < MAX_MODE_COUNT; ++m) {
            for (int c = 0; c < 2; ++c) {
                ChannelEntry e = channel_entry(&medl->mode_address_entry[m][p], c);
                if (e.i_frame)
                    continue;
                if (e.address == CNI_NO_MESSAGE) {
                    if (sends)
                        return fault(MEDL_NO_OWN_MESSAGE, m, p, c);
                } else if (!cni_message_fits(e.address, e.data_bytes)) {
                    return fault(MEDL_MESSAGE_OUTSIDE, m, p, c);
                }
            }
        }
    }
    return fault(MEDL_USABLE, -1, -1, -1);
}

const char *medl_check_text(MedlCheckResult result)
{
    switch (result) {
    case MEDL_USABLE: return "usable";
    case MEDL_NO_OWN_SLOT: return "no slot of the cluster cycle carries the node's own logical name";
    case MEDL_NO_OWN_MESSAGE: return "the node sends an N-frame in a slot without a CNI message (address 16383)";
    case MEDL_MESSAGE_OUTSIDE: return "a message of an N-frame slot does not fit into the CNI message area";
    case MEDL_ZERO_SLOT_DURATION: return "a slot of the cluster cycle has sru_slot_duration 0";
    }
    return "unknown MEDL check result";
}
