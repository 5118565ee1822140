// @vitest-environment jsdom
import {flushSync, mount, unmount} from 'svelte';
import {afterEach, describe, expect, it, vi} from 'vitest';
import {NOT_AVAILABLE_TEXT} from '../src/lib/ipc/bridge';
import type {AlphaUiStatus} from '../src/lib/ipc/types';
import {ALPHA_UI_TEXTS, AlphaUiSettings} from '../src/lib/settings/alphaUi.svelte';
import AlphaUiSection from '../src/lib/settings/AlphaUiSection.svelte';
import {type FakeCommand, fakeNative} from './fakes';

const release = {
  generation: 7,
  nativeContract: 1,
  sha256: 'a'.repeat(64),
  publishedAt: '2026-01-01T00:00:00+00:00',
  compressedBytes: 2_621_440,
};

const status = (patch: Partial<AlphaUiStatus> = {}): AlphaUiStatus => ({
  configured: true,
  runningSource: 'packaged',
  active: null,
  rollbackNotice: false,
  ...patch,
});

let app: ReturnType<typeof mount> | null = null;
afterEach(() => {
  if (app) unmount(app);
  app = null;
  document.body.innerHTML = '';
});

async function section(commands: Record<string, FakeCommand>) {
  const native = fakeNative(commands);
  const moved: string[] = [];
  const alpha = new AlphaUiSettings(native.access.client, (url) => moved.push(url));
  app = mount(AlphaUiSection, {target: document.body, props: {alpha}});
  await vi.waitFor(() => expect(native.names()).toContain('get_alpha_ui_status'));
  await vi.waitFor(() => expect(alpha.phase).toBe('idle'));
  flushSync();
  return {alpha, moved, text: () => document.body.textContent ?? ''};
}

describe('Alpha UI section', () => {
  it('is absent unless the status says configured', async () => {
    await section({get_alpha_ui_status: () => status({configured: false})});
    expect(document.getElementById('settings-alpha-ui')).toBeNull();
    unmount(app!);
    app = null;
    await section({}); // no native body yet
    expect(document.getElementById('settings-alpha-ui')).toBeNull();
  });

  it('checks, shows the release and installs it', async () => {
    const {alpha, moved, text} = await section({
      get_alpha_ui_status: () =>
        status({runningSource: 'alphaUi', active: {...release, generation: 6}}),
      check_alpha_ui: () => ({release}),
      install_alpha_ui: ({generation}) => ({
        activationUrl: `alpha-ui://localhost/?g=${generation}`,
      }),
    });
    expect(text()).toContain('Using generation 6');
    expect(text()).toContain('Use packaged UI');
    await alpha.check();
    flushSync();
    expect(text()).toContain('Generation 7 · 2.5 MB');
    await alpha.install();
    expect(moved).toEqual(['alpha-ui://localhost/?g=7']);
  });

  it('says when this is the latest, and shows a failed install', async () => {
    const {alpha, text} = await section({
      get_alpha_ui_status: () => status({rollbackNotice: true}),
      check_alpha_ui: () => ({release: null}),
    });
    expect(text()).toContain('Using the UI packaged with this app');
    expect(text()).toContain(
      'Tavlo returned to the last working UI after the new one did not finish starting.',
    );
    expect(text()).not.toContain('Use packaged UI');
    await alpha.check();
    expect(alpha.notice).toBe(ALPHA_UI_TEXTS.latest);
    alpha.release = release;
    await alpha.install();
    expect([alpha.phase, alpha.error]).toEqual(['idle', NOT_AVAILABLE_TEXT]);
  });
});
