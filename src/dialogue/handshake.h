// The handshake that prepares a serial device for the flash, and the ping that wakes it.
#pragma once

struct DialogueEnv;
class Channel;

// ACK to the device; nothing once the host has cancelled.
void SendHandshakeAck(Channel& channel, const DialogueEnv& env);
// SYN 'C' CR to the device and a short read of whatever it answers (the answer is not used);
// nothing once the host has cancelled.
void PingDevice(Channel& channel, const DialogueEnv& env);
