import {execFileSync} from 'node:child_process';
import {existsSync} from 'node:fs';
import {resolve} from 'node:path';
import {describe, expect, it, vi} from 'vitest';
import {BootController, type BootState} from '../src/lib/boot/boot';
import type {AlphaUiBootAnswer} from '../src/lib/ipc/types';
import {COMMANDS} from '../src/lib/ipc/commands';
import {NOT_AVAILABLE_TEXT, errorText} from '../src/lib/ipc/bridge';
import {
  CommandClient,
  CommandError,
  type CommandFailure,
  ListenerScope,
  type EventPort,
  readBrowserState,
  readPageCapture,
  readWebVisit,
} from '../src/lib/ipc/client';
import {
  initDiagnostics,
  reportDiagnostic,
  resetDiagnosticsForTests,
  sanitizeErrorEvent,
  WITHHELD_MESSAGE,
} from '../src/lib/diagnostics';

// The native dispatcher's list: TAVLO_INVOKE, else the default build's tavlo-invoke.
const invokeBinary = process.env.TAVLO_INVOKE ?? resolve(__dirname, '../../build/bin/tavlo-invoke');

describe('command table', () => {
  it.skipIf(!existsSync(invokeBinary))(
    'names exactly the native commands the UI may invoke',
    () => {
      const native = execFileSync(invokeBinary, ['--list'], {encoding: 'utf8'})
        .split('\n')
        .filter(Boolean)
        .map((line) => line.split('\t')[0])
        // The database's service commands are listed too; the window is granted none of them.
        .filter((name) => !name.startsWith('plugin:'));
      expect(native).toHaveLength(91);
      const ui = Object.values(COMMANDS);
      expect(new Set(ui).size).toBe(ui.length);
      // "scan_repository" is never invoked by the UI.
      expect([...ui].sort()).toEqual(native.filter((n) => n !== 'scan_repository').sort());
    },
  );
});

describe('command client', () => {
  const recorder = () => {
    const calls: [string, unknown][] = [];
    const client = new CommandClient(async (cmd, args) => {
      calls.push([cmd, args]);
      return null;
    });
    return {calls, client};
  };

  it('puts input under "request", sends no object without input, and reads some keys directly', async () => {
    const {calls, client} = recorder();
    await client.listNotes();
    await client.loadNoteById('n1');
    await client.emptyTrash(['t1']);
    await client.setWebBrowserChrome(true);
    await client.pollDictation(7);
    await client.registerRepository('/src');
    await client.search('plan', {today: '2024-01-02'});
    await client.search('plan', {today: '2024-01-02', scope: 'web', limit: 5});
    await client.reopenPageVisit('/notes/a', '/');
    expect(calls).toEqual([
      ['list_notes', undefined],
      ['load_note_by_id', {request: {id: 'n1'}}],
      ['empty_trash', {request: {ids: ['t1'], confirmed: true}}],
      ['set_web_browser_chrome', {browsing: true}],
      ['poll_dictation', {afterSequence: 7}],
      ['register_repository', {request: {path: '/src', readOnly: true}}],
      ['search', {request: {query: 'plan', limit: 20, today: '2024-01-02'}}],
      ['search', {request: {query: 'plan', limit: 5, today: '2024-01-02', scope: 'web'}}],
      ['reopen_page_visit', {request: {path: '/notes/a', displacedPath: '/'}}],
    ]);
  });

  it('turns every rejection into a CommandError that keeps the native text', async () => {
    const cases: [rejection: unknown, kind: CommandFailure, message: string][] = [
      [
        'Command list_notes is not available yet',
        'notAvailableYet',
        'Command list_notes is not available yet',
      ],
      // Only the scaffold text of the command called marks a missing body.
      [
        'Command load_note is not available yet',
        'failed',
        'Command load_note is not available yet',
      ],
      ['Garden is unavailable', 'failed', 'Garden is unavailable'],
      [new Error('bridge closed'), 'failed', 'bridge closed'],
      [{code: 5}, 'failed', '{"code":5}'],
    ];
    for (const [rejection, kind, message] of cases) {
      const client = new CommandClient(() => Promise.reject(rejection));
      const error = await client.listNotes().catch((e: unknown) => e);
      expect(error).toBeInstanceOf(CommandError);
      expect(error).toMatchObject({command: 'list_notes', kind, message});
      // The screen never shows the command's name: a missing body reads as not available.
      expect(errorText(error)).toBe(kind === 'notAvailableYet' ? NOT_AVAILABLE_TEXT : message);
    }
  });

  it('checks browser answers', () => {
    expect(readBrowserState(null)).toBeNull();
    expect(readBrowserState({title: 'x'})).toBeNull();
    expect(readBrowserState({url: 'https://a', title: 't', ready: true, idle: 3})).toMatchObject({
      url: 'https://a',
    });
    expect(() => readBrowserState({url: 'https://a', title: 1, ready: true, idle: 3})).toThrow(
      'Invalid browser state',
    );
    expect(() => readPageCapture('x')).toThrow('Browser is unavailable');
    expect(() => readPageCapture({error: 'Page is loading'})).toThrow('Page is loading');
    expect(() =>
      readPageCapture({url: 'u', title: 't', markdown: 'm', html: 'h', resources: [1]}),
    ).toThrow('Invalid page capture');
    expect(
      readPageCapture({url: 'u', title: 't', markdown: 'm', html: 'h', resources: ['r']}).url,
    ).toBe('u');
    expect(readWebVisit({url: 'https://a'})).toBeNull();
    expect(readWebVisit({url: 'https://a', title: 'A'})).toEqual({url: 'https://a', title: 'A'});
  });

  it('calls an unlisten that arrives after disposal at once', async () => {
    let release!: (u: () => void) => void;
    const unlisten = vi.fn();
    const events: EventPort = {
      listen: () => new Promise((r) => (release = r)),
      emit: async () => null,
    };
    const scope = new ListenerScope(events);
    const pending = scope.listen('web:visited', () => {});
    scope.dispose();
    release(unlisten);
    await pending;
    expect(unlisten).toHaveBeenCalledTimes(1);
  });
});

describe('boot', () => {
  const host = () => {
    const h = {replaced: [] as string[], state: null as BootState | null};
    return {
      h,
      port: {
        origin: 'tavlo://localhost',
        replaceLocation: (u: string) => h.replaced.push(u),
        changed: (s: BootState) => (h.state = s),
      },
    };
  };
  const answer = (patch: Partial<AlphaUiBootAnswer>): AlphaUiBootAnswer => ({
    source: 'packaged',
    generation: null,
    redirectUrl: null,
    rollbackNotice: false,
    ...patch,
  });
  const client = (boot: () => Promise<AlphaUiBootAnswer>, calls: string[] = []) =>
    new CommandClient(async (cmd) => {
      calls.push(cmd);
      if (cmd === 'resolve_alpha_ui_boot') return boot();
      if (cmd === 'confirm_alpha_ui_healthy') return null;
      throw `Command ${cmd} is not available yet`;
    });

  it('outside the shell the workspace is ready at once', async () => {
    const {h, port} = host();
    await new BootController(null, port).start();
    expect(h.state?.phase).toBe('ready');
  });

  it('a redirect leaves without rendering or confirming', async () => {
    const {h, port} = host();
    const calls: string[] = [];
    const boot = new BootController(
      client(
        async () =>
          answer({source: 'alphaUi', redirectUrl: 'alpha-ui://localhost/', generation: 4}),
        calls,
      ),
      port,
    );
    await boot.start();
    await boot.workspaceReady();
    expect(h.replaced).toEqual(['alpha-ui://localhost/']);
    expect(h.state?.phase).toBe('leaving');
    expect(calls).toEqual(['resolve_alpha_ui_boot']);
  });

  it('confirms an Alpha UI generation once; never for the packaged UI', async () => {
    const calls: string[] = [];
    const boot = new BootController(
      client(async () => answer({source: 'alphaUi', generation: 3, rollbackNotice: true}), calls),
      host().port,
    );
    await boot.start();
    expect(boot.state).toMatchObject({phase: 'ready', rollbackNotice: true, generation: 3});
    await boot.workspaceReady();
    await boot.workspaceReady();
    expect(calls).toEqual(['resolve_alpha_ui_boot', 'confirm_alpha_ui_healthy']);
    const calls2: string[] = [];
    const packaged = new BootController(
      client(async () => answer({}), calls2),
      host().port,
    );
    await packaged.start();
    await packaged.workspaceReady();
    expect(calls2).toEqual(['resolve_alpha_ui_boot']);
  });

  it('a failed boot shows the failure; a boot command without its body keeps the packaged UI', async () => {
    const failed = new BootController(
      client(async () => Promise.reject('state.yaml unreadable')),
      host().port,
    );
    await failed.start();
    expect(failed.state).toMatchObject({phase: 'failed', error: 'state.yaml unreadable'});
    // The packaged UI's own answer fails too: its text replaces the first.
    await failed.usePackagedUi();
    expect(failed.state).toMatchObject({phase: 'failed', error: NOT_AVAILABLE_TEXT});

    const unregistered = new BootController(
      client(async () => Promise.reject('Command resolve_alpha_ui_boot is not available yet')),
      host().port,
    );
    await unregistered.start();
    expect(unregistered.state).toMatchObject({phase: 'ready', generation: null});
  });
});

describe('diagnostics', () => {
  it('with an empty DSN no client starts and nothing is sent', () => {
    resetDiagnosticsForTests();
    const transport = vi.fn();
    expect(
      initDiagnostics(
        {schemaVersion: 1, dsn: '', environment: 'alpha', tracesSampleRate: 0.1},
        transport,
      ),
    ).toBe(false);
    reportDiagnostic('sync.refresh');
    expect(transport).not.toHaveBeenCalled();
  });

  it('rebuilds error events from the allowed fields only', () => {
    const out = sanitizeErrorEvent({
      event_id: 'e1',
      user: {email: 'x@y'},
      request: {url: 'tavlo://localhost/#/notes/secret'},
      tags: {'diagnostic.code': 'unknown', 'diagnostic.stage': 'refresh'},
      extra: {duration_ms: 5, note: 'private text'},
      exception: {
        values: [
          {
            type: 'MyError',
            value: 'private text',
            stacktrace: {
              frames: [
                {
                  filename: 'tavlo://localhost/_app/immutable/bundle.js?x=1',
                  function: 'f',
                  lineno: 1,
                  colno: 2,
                  in_app: true,
                  vars: {a: 1},
                },
                {filename: 'tavlo://localhost/data.json', function: 'g'},
              ],
            },
          },
        ],
      },
    });
    expect(out.user).toBeUndefined();
    expect(out.request).toBeUndefined();
    expect(out.tags).toEqual({runtime: 'frontend'});
    expect(out.extra).toEqual({});
    const ex = out.exception!.values![0];
    expect(ex.type).toBe('Error');
    expect(ex.value).toBe(WITHHELD_MESSAGE);
    expect(ex.stacktrace!.frames).toEqual([
      {filename: '/_app/immutable/bundle.js', function: 'f', lineno: 1, colno: 2, in_app: true},
    ]);

    const known = sanitizeErrorEvent({
      tags: {'diagnostic.code': 'garden.movePending', 'diagnostic.stage': 'refresh'},
      extra: {duration_ms: 30001},
      exception: {values: [{type: 'TypeError', value: 'x'}]},
    });
    expect(known.tags).toEqual({
      runtime: 'frontend',
      'diagnostic.code': 'garden.movePending',
      'diagnostic.stage': 'refresh',
    });
    expect(known.extra).toEqual({duration_ms: 30001});
    expect(known.fingerprint).toEqual(['tavlo', 'garden.movePending']);
    expect(known.exception!.values![0]).toMatchObject({
      type: 'TypeError',
      value: 'Garden move is still pending after 30 seconds',
    });
  });
});
