#pragma once

extern "C" {
#include <libavcodec/codec_id.h>
#include <libavutil/pixfmt.h>
}

#include <QtCore/QByteArray>

// Codec ids and pixel formats as they cross every interface of the plug-in
// (packets, codec context serial forms, decoded frames). They keep the
// numbering the hosts were built with, which is not FFmpeg's: the functions
// below are the one translation, used at each FFmpeg call and nowhere else.
enum OvCodecId
{
    OV_CODEC_ID_NONE = 0,
    OV_CODEC_ID_MPEG1VIDEO = 1,
    OV_CODEC_ID_MPEG2VIDEO = 2,
    OV_CODEC_ID_MJPEG = 8,
    OV_CODEC_ID_MPEG4 = 13,
    OV_CODEC_ID_WMV1 = 18,
    OV_CODEC_ID_WMV2 = 19,
    OV_CODEC_ID_H264 = 28,
    OV_CODEC_ID_PNG = 63,
    OV_CODEC_ID_VC1 = 72,
    OV_CODEC_ID_WMV3 = 73,
    OV_CODEC_ID_FIRST_AUDIO = 0x10000
};

enum OvPixelFormat
{
    OV_PIX_FMT_NONE = -1,
    OV_PIX_FMT_YUV420P = 0,
    OV_PIX_FMT_YUV422P = 4,
    OV_PIX_FMT_YUV444P = 5,
    OV_PIX_FMT_GRAY8 = 8,
    OV_PIX_FMT_YUVJ420P = 12,
    OV_PIX_FMT_YUVJ422P = 13,
    OV_PIX_FMT_YUVJ444P = 14,
    OV_PIX_FMT_NV12 = 25,
    OV_PIX_FMT_ARGB = 27,
    OV_PIX_FMT_RGBA = 28,
    OV_PIX_FMT_ABGR = 29,
    OV_PIX_FMT_BGRA = 30
};

// FFmpeg's id for a wire id; AV_CODEC_ID_NONE when FFmpeg has no such codec.
AVCodecID ovCodecIdToAv(int codecId);
// The wire id of an FFmpeg id; 0 when it has none.
int ovCodecIdFromAv(AVCodecID codecId);

// FFmpeg's format for a wire format; AV_PIX_FMT_NONE when it has none.
AVPixelFormat ovPixelFormatToAv(int format);
// The wire format of an FFmpeg format; -1 when it has none.
int ovPixelFormatFromAv(AVPixelFormat format);

// The readable name of a wire id (Latin-1); null for ids outside the table.
QByteArray ovCodecName(int codecId);
