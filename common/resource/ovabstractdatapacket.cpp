/*
 * Gives the packet base class its out-of-line virtual destructor.
 */
#include "ovabstractdatapacket.h"

OvAbstractDataPacket::~OvAbstractDataPacket() = default;
