#pragma once

// Registers the compiled-in e-mail templates (":/email_templates") and
// pictures (":/skin/email_attachments/") with Qt's resource system; the code
// that reads them calls it first. Any thread; later calls do nothing.
void ovInitBusinessResources();
