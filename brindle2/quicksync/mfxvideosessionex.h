#pragma once

#include <QtCore/QString>

#include "quicksync/mfxlayer.h"

// A Media SDK session whose opening and closing are serialised with every
// other session of the process (one process-wide mutex), so that no two
// decoders open or close a session at the same time.
class MFXVideoSessionEx: public MFXVideoSession
{
public:
    MFXVideoSessionEx() = default;
    ~MFXVideoSessionEx() override;

    mfxStatus Init(mfxIMPL implementation, mfxVersion *version) override;
    mfxStatus Close() override;
};

// The text of a Media SDK status, as the decoder's messages name it;
// "unknown error" for values without one.
QString mfxStatusText(mfxStatus status);
