// The web-app manifest that the app's probe reads; it names the product and points at the mixing page.
'use strict';

const manifest = {
  name: 'Quillmere',
  short_name: 'Quillmere',
  description: 'Mix on the desk from a touch screen.',
  start_url: '/',
  scope: '/',
  display: 'fullscreen',
  orientation: 'any',
  background_color: '#121417',
  theme_color: '#121417',
  icons: [{ src: '/icon.svg', sizes: 'any', type: 'image/svg+xml', purpose: 'any' }],
};

const manifestBody = Buffer.from(JSON.stringify(manifest, null, 2) + '\n', 'utf8');

module.exports = { manifestBody };
