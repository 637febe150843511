#pragma once

#include <QtCore/QString>
#include <QtCore/QVector>

#include "media/bitstream.h"

// VC-1 and Windows Media Video headers: the sequence header (simple, main and
// advanced profiles), the advanced entry point and the first bits of picture
// headers. Each header holds its own copy of the input without
// emulation-prevention bytes. Warnings go to Qt's warning channel.
class VC1Unit
{
public:
    virtual ~VC1Unit() = default;

    // Copies the input, dropping every 03 that follows two 00 bytes and
    // precedes a byte of at most 03 (not among the first two bytes, not the
    // last byte); inputs shorter than 4 bytes are copied unchanged.
    void setData(const quint8 *bytes, int length);

    const quint8 *data() const { return m_data.constData(); }
    int dataSize() const { return m_data.size(); }

protected:
    BitReader reader;
    QVector<quint8> m_data;
};

class VC1SequenceHeader: public VC1Unit
{
public:
    enum Result { ResultOk = 0, ResultRefused = 3, ResultDataEnded = -1 };

    // 0, 3 (a forbidden value, after its warning) or -1 (the data ended).
    int parse();
    // 0 or -1; reads the entry point header from the start of data.
    int parseEntryPoint();

    double getFps() const;
    // Rewrites FRAMERATENR and FRAMERATEDR in data for a standard rate;
    // false with a warning otherwise.
    bool setFps(double fps);
    QString toString() const;

    // Bit editing in data.
    void overwriteBits(int bitPosition, int count, quint32 value);

    int profile = 0;
    int reservedSm = 0;
    int frmrtq_postproc = 0;
    int bitrtq_postproc = 0;
    int loop_filter = 0;
    int multires = 0;
    int fastuvmc = 0;
    int extended_mv = 0;
    int dquant = 0;
    int vstransform = 0;
    int overlap = 0;
    int syncmarker = 0;
    int rangered = 0;
    int maxbframes = 0;
    int quantizer = 0;
    int finterpflag = 0;
    int level = 0;
    int colordiff_format = 0;
    int postprocflag = 0;
    int codedWidth = 0;
    int codedHeight = 0;
    int dispHorizSize = 0;
    int dispVertSize = 0;
    int pulldown = 0;
    int interlace = 0;
    int tfcntrflag = 0;
    int psf = 0;
    int fpsDenominator = 0;
    int fpsNumerator = 0;
    int color_prim = 0;
    int transfer_char = 0;
    int matrix_coef = 0;
    int hrd_param_flag = 0;
    int hrd_num_leaky_buckets = 0;
    int panscan_flag = 0;
    int extended_dmv = 0;
    int sarNumerator = 1;
    int sarDenominator = 1;
    int fpsBitPosition = 0;

private:
    int parseSimpleMain();
    void parseAdvanced();
};

class VC1PictureHeader: public VC1Unit
{
public:
    enum PictureType { TypeI = 0, TypeP = 1, TypeB = 2, TypeBI = 3 };

    // Reads [begin, end) with the simple/main or the advanced picture header
    // syntax as the sequence header's profile says: 0 or -1.
    int parse(const VC1SequenceHeader &sequenceHeader, const quint8 *begin, const quint8 *end);

    int fcm = 0;
    int interpfrm = -1;
    int framecnt = 0;
    int rangeredfrm = 0;
    int pictureType = TypeI;
    int rptfrm = 0;
    int tff = 0;
    int rff = 0;
    int pulldownBitPosition = 0;

private:
    void parseSimpleMain(const VC1SequenceHeader &sequenceHeader);
    void parseAdvanced(const VC1SequenceHeader &sequenceHeader);
};
