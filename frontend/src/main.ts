// The page's entry: the stored appearance first, so that nothing is drawn in the wrong colours,
// then the shell.
import { mount } from 'svelte';
import AppShell from './lib/components/AppShell.svelte';
import { appearance } from './lib/state/appearance.svelte';
import './page.css';

appearance.load();
const target = document.getElementById('app');
if (!target) throw new Error('#app is missing');
export default mount(AppShell, { target });
