// The packet port over CMorbeck.
#include "engine/packet_port.h"

#include <cstring>

namespace engine {

bool MorbeckPacketPort::WaitReadable(DWORD timeoutMs) { return m_driver.WaitRingReadable(timeoutMs) == 1; }

void MorbeckPacketPort::WakeReader() { m_driver.WakeRingReader(); }

// The gateway's frames go into the adapter with the ring's direction 2. The driver names its
// directions from the network stack's side (2: sent by the stack, travelling down); for a block of
// the input ring it is the code the client writes, and the driver hands the frame up the virtual
// adapter whatever the name says.
constexpr _PACKET_DIRECTION kIntoAdapter = PACKET_DIRECTION_OUTGOING;

int MorbeckPacketPort::WriteFrame(const std::uint8_t* frame, std::size_t length) {
    if (length > static_cast<std::size_t>(TW_MAX_FRAME)) return 0;
    return m_driver.WriteQuiet(m_adapter, kIntoAdapter, reinterpret_cast<const char*>(frame),
                               static_cast<LONG>(length));
}

int MorbeckPacketPort::WriteFrame(const std::uint8_t* frame, std::size_t length, const BYTE source[6]) {
    if (length > static_cast<std::size_t>(TW_MAX_FRAME)) return 0;
    return m_driver.WriteQuiet(m_adapter, kIntoAdapter, reinterpret_cast<const char*>(frame),
                               static_cast<LONG>(length), source);
}

void MorbeckPacketPort::SignalWritten() { m_driver.SignalInput(); }

}  // namespace engine
