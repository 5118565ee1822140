// @vitest-environment jsdom
import {flushSync, mount, unmount} from 'svelte';
import {afterEach, describe, expect, it, vi} from 'vitest';
import {DEFAULT_EDITOR_OPTIONS} from '../src/lib/editor';
import {createNoteEditorNow} from '../src/lib/editor/core/surface';
import type {NoteEditorHandle} from '../src/lib/editor/types';
import {MobileDictation} from '../src/lib/mobile/mobileDictation.svelte';
import {WritingDock} from '../src/lib/mobile/dock/dock.svelte';
import WritingDockView from '../src/lib/mobile/components/WritingDock.svelte';
import WritingDockSlot from '../src/lib/mobile/WritingDockSlot.svelte';
import DictationPanel from '../src/lib/mobile/components/DictationPanel.svelte';
import SettingsPage from '../src/lib/settings/SettingsPage.svelte';
import {stubLayout} from './editorDom';
import {FakeDictation} from './fakeDictation';
import {reactive} from './reactive.svelte';

stubLayout();

const ANDROID = 'Mozilla/5.0 (Linux; android 14; Pixel 8) AppleWebKit/537.36 Mobile Safari/537.36';
const DESKTOP = 'Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/605.1.15 (KHTML, like Gecko)';

function userAgent(value: string) {
  Object.defineProperty(navigator, 'userAgent', {value, configurable: true});
}
function narrowWindow(narrow: boolean) {
  vi.stubGlobal('matchMedia', (query: string) => ({
    matches: narrow && query === '(max-width: 899px)',
    addEventListener() {},
    removeEventListener() {},
  }));
}

const settle = async () => {
  for (let i = 0; i < 30; i++) await Promise.resolve();
  await new Promise((r) => setTimeout(r, 0));
  flushSync();
};

let apps: ReturnType<typeof mount>[] = [];
let cleanups: (() => void)[] = [];
afterEach(() => {
  for (const a of apps) unmount(a);
  for (const c of cleanups) c();
  apps = [];
  cleanups = [];
  document.body.innerHTML = '';
  vi.unstubAllGlobals();
});
const render = <P extends Record<string, unknown>>(component: unknown, props: P) => {
  apps.push(mount(component as never, {target: document.body, props: props as never}));
  flushSync();
};

const text = () => document.body.textContent?.replace(/\s+/g, ' ') ?? '';
const button = (name: string) =>
  [...document.querySelectorAll('button')].find(
    (b) => b.getAttribute('aria-label') === name || b.textContent?.trim() === name,
  ) as HTMLButtonElement | undefined;

// The note page's dock slot over `ed`, writable, outside reading mode.
const renderSlot = (
  dictation: MobileDictation,
  ed: NoteEditorHandle,
  more: {operationRunning?: () => boolean} = {},
) =>
  render(WritingDockSlot, {
    editor: ed,
    noteId: 'n1',
    dictation,
    reading: false,
    setReading: () => {},
    subscribe: () => () => {},
    ...more,
  });

function editor(content = 'alpha beta') {
  const parent = document.createElement('div');
  document.body.append(parent);
  const handle = createNoteEditorNow(parent, DEFAULT_EDITOR_OPTIONS);
  handle.setDocument('n1', content, content.length);
  cleanups.push(() => handle.destroy());
  return handle;
}

describe('Settings: the Dictation section', () => {
  it('shows on Android and opens the Speech models dialog', async () => {
    userAgent(ANDROID);
    const service = new FakeDictation();
    const dictation = new MobileDictation(navigator.userAgent, service.native.access.client);
    render(SettingsPage, {dictation});
    await dictation.load();
    await settle();
    const section = document.getElementById('settings-dictation');
    expect(section?.querySelector('h2')?.textContent).toBe('Dictation');
    expect(section?.textContent).toContain(
      'Choose and download local speech models, including multilingual options for Indonesian.',
    );
    button('Speech models')!.click();
    await settle();
    const dialog = {textContent: text()};
    expect(dialog.textContent).toContain(
      'Download models from Tavlo. Choose Use model to switch. Speech recognition stays on your device.',
    );
    expect(dialog.textContent).toContain('Current model: base · Automatic');
    const models = document.getElementById('dictation-model') as HTMLSelectElement;
    expect([...models.options].map((o) => o.textContent)).toEqual([
      'base · 2.5 MB · Downloaded',
      'small-en · 2.5 MB',
    ]);
    expect(models.disabled).toBe(false);
    expect(document.getElementById('dictation-language')).not.toBeNull();
    expect(button('Selected')?.disabled).toBe(true);
    expect(text()).toContain('Multilingual, including Indonesian.');
    models.value = 'small-en';
    models.dispatchEvent(new Event('change', {bubbles: true}));
    flushSync();
    expect(text()).toContain('Indonesian is not supported.');
    expect(button('Download small-en (2.5 MB)')?.disabled).toBe(false);
    // Busy: the Settings button is disabled with its explanation.
    const release = service.hold('download_dictation_model');
    button('Download small-en (2.5 MB)')!.click();
    flushSync();
    expect(text()).toContain('Downloading small-en…');
    expect(button('Speech models')?.disabled).toBe(true);
    expect(text()).toContain('Wait for Dictation or model setup to finish.');
    expect(button('Cancel')).toBeDefined();
    release();
    await settle();
    expect(button('Close')).toBeDefined();
    expect(button('Use model')?.disabled).toBe(false);
  });

  it('is absent on the desktop, which invokes no dictation command', async () => {
    userAgent(DESKTOP);
    const service = new FakeDictation();
    const dictation = new MobileDictation(navigator.userAgent, service.native.access.client);
    render(SettingsPage, {dictation});
    await settle();
    expect(document.getElementById('settings-dictation')).toBeNull();
    expect(text()).not.toContain('Dictation');
    expect(dictation.tools).toBeNull();
    expect(service.names()).toEqual([]);
  });
});

describe('writing dock', () => {
  it('renders in the mobile shell with the dock texts and labels', async () => {
    userAgent(ANDROID);
    narrowWindow(true);
    const service = new FakeDictation();
    const dictation = new MobileDictation(navigator.userAgent, service.native.access.client);
    const ed = editor();
    renderSlot(dictation, ed);
    await vi.waitFor(() => expect(button('Dictation')).toBeDefined(), {timeout: 10_000});
    const nav = document.querySelector('nav');
    expect(nav?.getAttribute('aria-label')).toBe('Writing tools');
    for (const name of [
      'Change block',
      'Undo',
      'Redo',
      'Read note',
      'Text editing tools',
      'Dictation',
    ])
      expect(button(name), name).toBeDefined();
    expect(button('Arrange lines')?.getAttribute('aria-controls')).toBe('mobile-arrange-tools');
    expect(button('Formatting')?.getAttribute('aria-controls')).toBe('mobile-formatting-tools');
    const mic = button('Dictation')!;
    expect(mic.title).toBe('Dictation');
    expect(mic.getAttribute('aria-pressed')).toBe('false');
    expect(mic.disabled).toBe(false);
    expect(service.names()).toEqual([]);
  });

  it.each([
    ['desktop user agent', DESKTOP, true],
    ['Android in a wide window', ANDROID, false],
  ])('renders nothing for a %s', async (_, agent, narrow) => {
    userAgent(agent);
    narrowWindow(narrow);
    const service = new FakeDictation();
    const dictation = new MobileDictation(agent, service.native.access.client);
    renderSlot(dictation, editor());
    await settle();
    expect(document.querySelector('nav')).toBeNull();
    expect(button('Dictation')).toBeUndefined();
    expect(service.names()).toEqual([]);
  });

  it('shows the text editing tools and the selection actions', async () => {
    const ed = editor();
    const reading = reactive(false);
    const dock = new WritingDock({
      view: () => ed.view,
      editable: () => true,
      reading: () => reading.value,
      setReading: (on) => {
        reading.value = on;
        ed.setReadingMode(on);
      },
    });
    render(WritingDockView, {dock});
    button('Text editing tools')!.click();
    flushSync();
    const tools = document.getElementById('mobile-text-editing-tools')!;
    const labels = [...tools.querySelectorAll('button')].map((b) => b.getAttribute('aria-label'));
    expect(labels).toEqual([
      'Word editing',
      'Previous word',
      'Next word',
      'Select previous word',
      'Delete word',
      'Delete line',
    ]);
    expect(button('Close text editing')?.textContent).toBe('×');
    expect(button('Word editing')?.textContent).toBe('Words');
    expect(button('Word editing')?.getAttribute('aria-pressed')).toBe('true');
    button('Word editing')!.click();
    flushSync();
    expect(button('Word editing')?.textContent).toBe('Characters');
    expect(button('Delete character')).toBeDefined();
    button('Delete character')!.click();
    expect(ed.getText()).toBe('alpha bet');
    expect(
      document.documentElement.style.getPropertyValue('--tv-mobile-writing-dock-space'),
    ).toMatch(/px$/);

    button('Read note')!.click();
    flushSync();
    expect(button('Edit note')?.textContent).toBe('Edit');
    expect(button('Selection actions')).toBeUndefined();
    ed.view.dispatch({selection: {anchor: 0, head: 5}});
    dock.editorUpdated();
    flushSync();
    button('Selection actions')!.click();
    flushSync();
    expect(text()).toContain('Edit selected text without opening the keyboard.');
    expect(button('Save quote')?.disabled).toBe(true);
    button('Block type')!.click();
    flushSync();
    const sheet = document.querySelector('[aria-label="Change block"][role="dialog"]')!;
    expect([...sheet.querySelectorAll('h3')].map((h) => h.textContent)).toEqual([
      'Text',
      'Headings',
      'Lists',
      'Structure',
      'Callout',
    ]);
    button('Heading 1')!.click();
    expect(ed.getText()).toBe('# alpha bet');
  });
});

describe('dictation panel and microphone', () => {
  function dictationSetup(agent = ANDROID) {
    userAgent(agent);
    narrowWindow(true);
    const service = new FakeDictation();
    const dictation = new MobileDictation(agent, service.native.access.client);
    return {service, dictation};
  }

  it('walks a missing model, a blank recording and a failed cancel on screen', async () => {
    const {service, dictation} = dictationSetup();
    const ed = editor('');
    renderSlot(dictation, ed);
    await vi.waitFor(() => expect(button('Dictation')).toBeDefined(), {timeout: 10_000});
    const tools = dictation.tools!;
    const openSettings = vi.fn();
    render(DictationPanel, {client: tools.dictation, openSettings});

    service.state = 'missingModel';
    button('Dictation')!.click();
    await settle();
    expect(document.querySelector('[role="dialog"] h2')?.textContent).toBe('Dictation');
    expect(text()).toContain(
      'Open Speech models in Settings to choose a model and see its download size.',
    );
    button('Speech models in Settings')!.click();
    await settle();
    expect(openSettings).toHaveBeenCalledOnce();
    expect(document.querySelector('[role="dialog"]')).toBeNull();

    service.state = 'ready';
    service.transcript = ' ';
    button('Dictation')!.click();
    await settle();
    expect(button('Stop dictation')?.getAttribute('aria-pressed')).toBe('true');
    expect(button('Stop dictation')?.classList.contains('dictation-recording')).toBe(true);
    expect(document.querySelector('[aria-label="Recording duration"]')?.textContent).toBe(
      '0 / 30s',
    );
    button('Stop dictation')!.click();
    await settle();
    expect(document.querySelector('[role="alert"]')?.textContent).toBe(
      'No speech was recognized. Record again or type a transcript.',
    );
    const box = document.getElementById('dictation-transcript') as HTMLTextAreaElement;
    expect(button('Insert')?.disabled).toBe(true);
    box.value = 'typed words';
    box.dispatchEvent(new Event('input', {bubbles: true}));
    flushSync();
    expect(button('Insert')?.disabled).toBe(false);
    service.script('cancel_dictation', {fail: 'stuck'});
    button('Insert')!.click();
    await settle();
    expect(ed.getText()).toBe('typed words');
    expect(text()).toContain('Could not cancel Dictation: stuck');
    expect(button('Dictation')?.disabled).toBe(true);
    button('Retry cancellation')!.click();
    await settle();
    expect(button('Dictation')?.disabled).toBe(false);
  });

  it('refuses dictation while a page operation runs and closes when one starts', async () => {
    const {service, dictation} = dictationSetup();
    const running = {now: true};
    const ed = editor();
    renderSlot(dictation, ed, {operationRunning: () => running.now});
    await vi.waitFor(() => expect(button('Dictation')).toBeDefined(), {timeout: 10_000});
    const client = dictation.tools!.dictation;
    button('Dictation')!.click();
    await settle();
    expect(client.phase).toBe('closed');
    expect(service.names()).toEqual([]);

    running.now = false;
    service.continuous = true;
    button('Dictation')!.click();
    await settle();
    expect(client.phase).toBe('recording');
    running.now = true;
    service.phrase(1, 'lost');
    await client.tick();
    await settle();
    expect(client.phase).toBe('closed');
    expect(ed.getText()).toBe('alpha beta');
    expect(service.names()).toContain('cancel_dictation');
    expect(service.names()).not.toContain('poll_dictation');
  });

  it('shows "Try again" for a recording still active', async () => {
    const {service, dictation} = dictationSetup();
    renderSlot(dictation, editor());
    await vi.waitFor(() => expect(button('Dictation')).toBeDefined(), {timeout: 10_000});
    render(DictationPanel, {client: dictation.tools!.dictation, openSettings: () => {}});
    service.state = 'recording';
    button('Dictation')!.click();
    await settle();
    expect(text()).toContain('A previous recording is still active. Try again to reset Dictation.');
    button('Try again')!.click();
    await settle();
    expect(text()).toContain('Ready. Microphone permission is requested when you start recording.');
    expect(button('Start recording')).toBeDefined();
  });
});
