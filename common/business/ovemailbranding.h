#pragma once

#include <QtCore/QString>

// The installation's names that every e-mail about an event shows: the
// company, its web address and its support address. Empty until a program
// sets them (korvel from its settings store).
struct OvEmailBranding
{
    QString companyName;
    QString companyUrl;
    QString supportEmail;
};

// Process-wide; any thread (guarded by a mutex).
void ovSetEmailBranding(const OvEmailBranding &branding);
OvEmailBranding ovEmailBranding();
