/*
 * Serial signals to the device that report failure only by logging.
 */
#pragma once

struct CFlashContext;

void SendHandshakeAck(CFlashContext* ctx);
void PingDevice(CFlashContext* ctx);
