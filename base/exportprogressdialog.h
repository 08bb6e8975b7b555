#pragma once

// Makes every export of the store show its progress in a window-modal dialog with a Cancel
// button, shown only for an export that lasts longer than a second. Process-wide; called by
// the tab that starts exports.
void useExportProgressDialogs();
