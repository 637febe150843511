/*
 * Reads H.264 SEI messages, writes picture timing and buffering period messages, and rebuilds a
 * unit with its timing messages rewritten or removed. Each message is a type, a size and a
 * payload; deserialize and rebuild both walk them with readMessageNumber, and both hand type 1 to
 * parsePicTiming. The sequence parameter set decides which timing fields exist and how wide they
 * are, so it must be the one the unit refers to. rebuild works in a separate buffer and replaces
 * decoded only at its end.
 */
#include "seiunit.h"

#include <cstring>
#include <limits>
#include <memory>

#include "foundation/ovlog.h"
#include "media/spsunit.h"

namespace {

constexpr int kRebuildBufferSize = 4096;

// payloadType or payloadSize: the 0xFF bytes and the next one, summed.
// False when the data ends inside it, or when the sum would leave int (a
// run of 0xFF bytes of over 8 MB).
bool readMessageNumber(const quint8 *&p, const quint8 *end, int &value)
{
    // The bytes FF FF 05 give 255 + 255 + 5 = 515. The limit leaves room for this 0xFF and for the
    // last byte added behind the loop. p has moved even when the result is false, so a caller that
    // needs the start must keep it.
    value = 0;
    while (p < end && *p == 0xFF) {
        if (value > std::numeric_limits<int>::max() - 2 * 0xFF)
            return false;
        value += 0xFF;
        ++p;
    }
    if (p >= end)
        return false;
    value += *p++;
    return true;
}

// Length of the Exp-Golomb code of value: for 3, value + 1 is 4, bits ends at 2 and the code takes
// 5 bits. The 64-bit sum keeps the largest quint32 from wrapping to 0.
int ueBitCount(quint32 value)
{
    int bits = 0;
    while ((quint64(value) + 1) >> (bits + 1))
        ++bits;
    return 2 * bits + 1;
}

void logBadSei()
{
    OvLog *log = OvLog::instance();
    if (log->isActive(OV_LOG_WARNING))
        log->log(QStringLiteral("Bad SEI detected. SEI too short"), OV_LOG_WARNING);
}

} // namespace

SEIUnit::SEIUnit() = default;

int SEIUnit::clockTimestampCount(int picStruct)
{
    switch (picStruct) {
    case 0: case 1: case 2: return 1;
    case 3: case 4: case 7: return 2;
    case 5: case 6: case 8: return 3;
    default: return 0;
    }
}

int SEIUnit::deserialize(const SPSUnit &sps, int nalHrdPresent)
{
    if (!decoded)
        return ResultMalformed;
    const int result = NALUnit::deserialize(decoded, decoded + decodedSize);
    if (result != ResultOk)
        return result;
    const quint8 *p = decoded + 1;
    const quint8 *end = decoded + decodedSize;
    try {
        // The shortest message is a type byte and a size byte, so a single byte left over is the
        // trailing one and no message.
        while (end - p >= 2) {
            int type = 0;
            int size = 0;
            if (!readMessageNumber(p, end, type) || !readMessageNumber(p, end, size))
                break;
            // A number cut short or a size beyond the data ends the walk silently, still with
            // ResultOk. Only an exception while a payload is parsed gets logged.
            if (size > end - p)
                break;
            if (type == 1)
                parsePicTiming(sps, p, size, nalHrdPresent);
            else if (type == 5)
                addUserData(p, size);
            // Entered after the parsing, so a picture timing message that raised is not listed.
            payloadTypes.insert(type);
            p += size;
        }
    } catch (const BitStreamException &) {
        logBadSei();
    }
    return ResultOk;
}

void SEIUnit::parsePicTiming(const SPSUnit &sps, const quint8 *payload, int size, int nalHrdPresent)
{
    // The delays read as 0 when the stream has no HRD parameters, whereas pic_struct keeps its
    // former value when the set does not announce it.
    cpb_removal_delay = 0;
    dpb_output_delay = 0;
    const bool hrd = nalHrdPresent == 1 || sps.vcl_hrd_parameters_present_flag == 1;
    const bool withPicStruct = sps.pic_struct_present_flag > 0;
    if (!hrd && !withPicStruct)
        return;
    BitReader timing(payload, payload + size); // an empty payload raises here
    if (hrd) {
        cpb_removal_delay = int(timing.getBits(sps.cpb_removal_delay_length_minus1 + 1));
        dpb_output_delay = int(timing.getBits(sps.dpb_output_delay_length_minus1 + 1));
    }
    if (withPicStruct)
        pic_struct = int(timing.getBits(4));
}

void SEIUnit::addUserData(const quint8 *data, int size)
{
    userData.append(qMakePair(data, size));
}

void SEIUnit::serializePicTiming(const SPSUnit &sps, BitWriter &writer, bool withHeader)
{
    if (withHeader) {
        writer.putBits(8, 0x06);
        writer.putBits(8, 0x01);
    }
    // Goes by the flags of the set alone, unlike parsePicTiming, which takes the NAL flag from its
    // caller.
    const bool hrd = sps.nal_hrd_parameters_present_flag > 0 || sps.vcl_hrd_parameters_present_flag > 0;
    const bool withPicStruct = sps.pic_struct_present_flag > 0;
    const int clockTimestamps = clockTimestampCount(pic_struct);
    int payloadBits = 0;
    if (hrd)
        payloadBits += sps.cpb_removal_delay_length_minus1 + 1 + sps.dpb_output_delay_length_minus1 + 1;
    if (withPicStruct)
        payloadBits += 4 + clockTimestamps;
    // The size byte goes first, so the payload length is worked out ahead.
    const int payloadStart = writer.bitsWritten() + 8;
    // Rounded up to whole bytes, as the padding below does: two 24-bit delays, 4 bits of
    // pic_struct and one flag are 53 bits, so the size byte says 7.
    int payloadEnd = payloadStart + payloadBits;
    if (payloadEnd % 8)
        payloadEnd += 8 - payloadEnd % 8;
    writer.putBits(8, quint32((payloadEnd - payloadStart) / 8));
    if (hrd) {
        cpbRemovalDelayBuffer = writer.start();
        // Noted before the delay is written, so that it is the position of the field's first bit.
        cpbRemovalDelayBitPosition = writer.bitsWritten();
        writer.putBits(sps.cpb_removal_delay_length_minus1 + 1, quint32(cpb_removal_delay));
        writer.putBits(sps.dpb_output_delay_length_minus1 + 1, quint32(dpb_output_delay));
    }
    if (withPicStruct) {
        writer.putBits(4, quint32(pic_struct));
        // Each flag is 0, which says that no timestamp follows.
        for (int i = 0; i < clockTimestamps; ++i)
            writer.putBit(0);
    }
    writer.alignWithOneBit();
    if (withHeader)
        writer.putTrailingBits();
    writer.flushBits();
}

void SEIUnit::serializeBufferingPeriod(const SPSUnit &sps, BitWriter &writer, bool withHeader)
{
    if (withHeader) {
        writer.putBits(8, 0x06);
        writer.putBits(8, 0x00);
    }
    const int schedules = sps.cpb_cnt_minus1 + 1;
    // The delay arrays have 32 entries, and the loops below index them by schedule.
    if (schedules < 1 || schedules > 32)
        throw BitStreamException();
    const int delayBits = sps.initial_cpb_removal_delay_length_minus1 + 1;
    int sets = 0;
    if (sps.nal_hrd_parameters_present_flag > 0)
        ++sets;
    if (sps.vcl_hrd_parameters_present_flag > 0)
        ++sets;
    // Each HRD set, NAL and VCL, repeats the same delays. Id 0 with one set, one schedule and
    // 24-bit delays gives 1 + 48 = 49 bits, so 7 bytes.
    const int payloadBits = ueBitCount(quint32(sps.seq_parameter_set_id)) + sets * schedules * 2 * delayBits;
    const int payloadStart = writer.bitsWritten() + 8;
    int payloadEnd = payloadStart + payloadBits;
    if (payloadEnd % 8)
        payloadEnd += 8 - payloadEnd % 8;
    writer.putBits(8, quint32((payloadEnd - payloadStart) / 8));
    writer.putGolomb(quint32(sps.seq_parameter_set_id));
    for (int set = 0; set < sets; ++set) {
        for (int i = 0; i < schedules; ++i) {
            writer.putBits(delayBits, quint32(initial_cpb_removal_delay[i]));
            writer.putBits(delayBits, quint32(initial_cpb_removal_delay_offset[i]));
        }
    }
    writer.alignWithOneBit();
    if (withHeader)
        writer.putTrailingBits();
    writer.flushBits();
}

int SEIUnit::rebuild(const SPSUnit &sps, bool dropTimingMessages, int nalHrdPresent)
{
    if (!decoded || decodedSize < 1)
        return decodedSize;
    std::unique_ptr<quint8[]> work(new quint8[kRebuildBufferSize]());
    int out = 0;
    auto put = [&](const quint8 *from, int n) {
        // Raised before anything is copied. decoded is untouched until replaceDecoded, though the
        // timing fields may already hold newly parsed values.
        if (n > kRebuildBufferSize - out)
            throw BitStreamException();
        memcpy(work.get() + out, from, size_t(n));
        out += n;
    };
    put(decoded, 1);
    const quint8 *p = decoded + 1;
    const quint8 *end = decoded + decodedSize;
    const bool vcl = sps.vcl_hrd_parameters_present_flag > 0;
    while (p < end) {
        const quint8 *message = p;
        int type = 0;
        int size = 0;
        if (!readMessageNumber(p, end, type)) {
            p = message;
            break;
        }
        const quint8 *sizeBytes = p;
        if (!readMessageNumber(p, end, size) || size > end - p) {
            // The trailing byte ends up here: it reads as a type with no size behind it. Going
            // back to its start lets the last put carry it.
            p = message;
            break;
        }
        // Setting out back to this offset removes a message whose type and size bytes have already
        // been copied.
        const int headerStart = out;
        put(message, int(p - message));
        if (type == 1) {
            parsePicTiming(sps, p, size, nalHrdPresent);
            if (dropTimingMessages) {
                // Leaves out the repeated field or frame: 5 (top, bottom, top) becomes 3 (top,
                // bottom), 6 becomes 4, and frame doubling and tripling become a plain frame. Only
                // the field changes, as the message itself is dropped.
                switch (pic_struct) {
                case 5: pic_struct = 3; break;
                case 6: pic_struct = 4; break;
                case 7: case 8: pic_struct = 0; break;
                default: break;
                }
            }
            if ((nalHrdPresent == 1 || vcl) && !dropTimingMessages) {
                // Keeps the type byte and drops the old size, since serializePicTiming writes its
                // own size byte. A message at offset 1 continues at 2.
                out = headerStart + int(sizeBytes - message);
                BitWriter writer(work.get() + out, work.get() + kRebuildBufferSize);
                serializePicTiming(sps, writer, false);
                out += writer.bitsWritten() / 8;
            } else {
                // Without HRD parameters the message goes too, even when dropTimingMessages is
                // false.
                out = headerStart;
            }
        } else if (type == 0 && (dropTimingMessages || (nalHrdPresent == 0 && !vcl))) {
            out = headerStart;
        } else {
            put(p, size);
        }
        p += size;
    }
    // What is left (the trailing byte) is carried as it was.
    put(p, int(end - p));

    const int capacity = out > decodedSize ? out + 16 : decodedSize + 16;
    quint8 *buffer = new quint8[size_t(capacity)]();
    memcpy(buffer, work.get(), size_t(out));
    replaceDecoded(buffer, out, capacity);
    // These pointers led into the buffer that has just been replaced.
    userData.clear();
    return decodedSize;
}
