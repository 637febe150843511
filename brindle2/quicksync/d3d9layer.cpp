/*
 * Turns a result code of the device layer into readable text by a linear search of a constant
 * table, with hexadecimal for codes that the table lacks.
 */
#include "d3d9layer.h"

namespace {

struct NamedResult
{
    HRESULT value;
    const char *name;
};

// A code without a row here still gets a text, but only its digits.
constexpr NamedResult kResultNames[] = {
    {S_OK, "S_OK"},
    {E_FAIL, "E_FAIL"},
    {E_POINTER, "E_POINTER"},
    {E_NOINTERFACE, "E_NOINTERFACE"},
    {E_INVALIDARG, "E_INVALIDARG"},
    {E_OUTOFMEMORY, "E_OUTOFMEMORY"},
    {E_HANDLE, "E_HANDLE"},
    {DXVA2_E_NEW_VIDEO_DEVICE, "DXVA2_E_NEW_VIDEO_DEVICE"},
    {DXVA2_E_VIDEO_DEVICE_LOCKED, "DXVA2_E_VIDEO_DEVICE_LOCKED"},
    {DXVA2_E_NOT_AVAILABLE, "DXVA2_E_NOT_AVAILABLE"},
    {D3DERR_INVALIDCALL, "D3DERR_INVALIDCALL"},
    {D3DERR_NOTAVAILABLE, "D3DERR_NOTAVAILABLE"},
    {D3DERR_OUTOFVIDEOMEMORY, "D3DERR_OUTOFVIDEOMEMORY"},
    {D3DERR_DEVICELOST, "D3DERR_DEVICELOST"},
    {D3DERR_DRIVERINTERNALERROR, "D3DERR_DRIVERINTERNALERROR"},
    {D3DERR_WASSTILLDRAWING, "D3DERR_WASSTILLDRAWING"},
};

} // namespace

QString ovHResultText(HRESULT hr)
{
    for (const NamedResult &named: kResultNames) {
        if (named.value == hr)
            return QLatin1String(named.name);
    }
    // The unsigned cast keeps the bit pattern of a negative result: without its row E_FAIL would
    // read 0x80004005.
    return QStringLiteral("0x%1").arg(quint32(hr), 8, 16, QLatin1Char('0'));
}
