#pragma once

#include <QtCore/QLatin1String>

// The fixed keys and names of the e-mail about an event: the values of the
// template context and the attachments the send-mail step adds.
namespace OvEmailKeys {

// Set by the send-mail step.
constexpr QLatin1String kProductLogoFilename("productLogoFilename");
constexpr QLatin1String kEventLogoFilename("eventLogoFilename");
constexpr QLatin1String kProductLogoAttachment("productLogo.png");
constexpr QLatin1String kCompanyName("companyName");
constexpr QLatin1String kCompanyUrl("companyUrl");
constexpr QLatin1String kSupportEmail("supportEmail");
constexpr QLatin1String kSystemName("systemName");
constexpr QLatin1String kPngMimeType("image/png");
constexpr QLatin1String kScreenshot("screenshot");
constexpr QLatin1String kScreenshotAttachment("screenshot.jpeg");

// Delimiters of the plain and the HTML description.
constexpr QLatin1String kPlainDelimiter("\n");
constexpr QLatin1String kHtmlDelimiter("<br>");

// Set from the event by the strings helper.
constexpr QLatin1String kProductName("productName");
constexpr QLatin1String kEvent("event");
constexpr QLatin1String kSource("source");
constexpr QLatin1String kUrlInt("urlint");
constexpr QLatin1String kUrlExt("urlext");
constexpr QLatin1String kTimestamp("timestamp");
constexpr QLatin1String kReason("reason");
constexpr QLatin1String kAggregated("aggregated");
constexpr QLatin1String kInputPort("inputPort");
constexpr QLatin1String kCameraConflictAddress("cameraConflictAddress");
constexpr QLatin1String kCameraConflicts("cameraConflicts");
constexpr QLatin1String kMsConflicts("msConflicts");
constexpr QLatin1String kNumber("number");
constexpr QLatin1String kMac("mac");
constexpr QLatin1String kIp("ip");

// Where the templates and pictures are compiled in.
constexpr QLatin1String kTemplatePath(":/email_templates");
constexpr QLatin1String kContainerTemplate("container.mustache");
constexpr QLatin1String kPicturePath(":/skin/email_attachments/");

} // namespace OvEmailKeys
