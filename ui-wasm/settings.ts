// Addresses that belong to whoever runs the site, kept in one place so a
// build for another owner changes only this file.

// Where "Support" leads and where "#/support" sends the browser.
export const SUPPORT_URL = 'https://quaverly.app/support';

// The one version the page shows (about dialog, method appendix).
export const QUAVERLY_VERSION = '1.0.0';
