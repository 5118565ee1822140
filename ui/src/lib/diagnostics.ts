// The UI's own diagnostics. Only known codes with fixed messages may leave the machine, and only
// when the build configures an endpoint; with an empty DSN no client starts and nothing is sent.

export interface DiagnosticsConfig {
  schemaVersion: number;
  dsn: string;
  environment: string;
  tracesSampleRate: number;
}

export const APP_VERSION = '0.1.23';

export const DIAGNOSTICS_CONFIG: DiagnosticsConfig = {
  schemaVersion: 1,
  dsn: import.meta.env?.VITE_TAVLO_UI_DSN ?? '',
  environment: 'alpha',
  tracesSampleRate: 0.1,
};

export const DIAGNOSTIC_MESSAGES = {
  'sync.lifecycle': 'Sync lifecycle could not be connected',
  'sync.refresh': 'Synced documents could not be refreshed',
  'garden.movePending': 'Garden move is still pending after 30 seconds',
} as const;

export type DiagnosticCode = keyof typeof DIAGNOSTIC_MESSAGES;

export const WITHHELD_MESSAGE = 'Unhandled app error (payload withheld)';
const KNOWN_STAGES = new Set(['saveGuard', 'nativeActivation', 'refresh']);
const KNOWN_EXCEPTION_TYPES = new Set([
  'Error',
  'TypeError',
  'RangeError',
  'ReferenceError',
  'SyntaxError',
  'URIError',
  'EvalError',
  'AggregateError',
]);

export function releaseName(buildId: string): string {
  return `tavlo-ui@${APP_VERSION}+${buildId}`;
}

export function shouldStart(config: DiagnosticsConfig, alreadyActive: boolean): boolean {
  return (
    config.schemaVersion === 1 &&
    config.dsn !== '' &&
    Number.isFinite(config.tracesSampleRate) &&
    config.tracesSampleRate >= 0 &&
    config.tracesSampleRate <= 1 &&
    !alreadyActive
  );
}

// A stack frame's file name: no query or fragment, the part from "/src/" or "/_app/" (else the
// last component), kept only for script and component files.
export function frameFileName(name: string): string | null {
  const bare = name.split(/[?#]/)[0];
  const at = Math.max(bare.indexOf('/src/'), bare.indexOf('/_app/'));
  const kept = at >= 0 ? bare.slice(at) : (bare.split('/').pop() ?? '');
  return /\.(js|cjs|mjs|ts|svelte)$/.test(kept) ? kept : null;
}

interface RawFrame {
  filename?: string;
  function?: string;
  lineno?: number;
  colno?: number;
  in_app?: boolean;
  [key: string]: unknown;
}

interface RawEvent {
  event_id?: string;
  timestamp?: number;
  level?: string;
  platform?: string;
  release?: string;
  environment?: string;
  sdk?: unknown;
  tags?: Record<string, unknown>;
  extra?: Record<string, unknown>;
  exception?: {
    values?: {
      type?: string;
      value?: string;
      mechanism?: {type?: string; handled?: boolean};
      stacktrace?: {frames?: RawFrame[]};
    }[];
  };
  [key: string]: unknown;
}

// Rebuilds an error event from the allowed fields only.
export function sanitizeErrorEvent(event: RawEvent): RawEvent {
  const rawCode = event.tags?.['diagnostic.code'];
  const code =
    typeof rawCode === 'string' && rawCode in DIAGNOSTIC_MESSAGES
      ? (rawCode as DiagnosticCode)
      : null;
  const tags: Record<string, string> = {runtime: 'frontend'};
  const extra: Record<string, number> = {};
  if (code) tags['diagnostic.code'] = code;
  if (code === 'garden.movePending') {
    const stage = event.tags?.['diagnostic.stage'];
    if (typeof stage === 'string' && KNOWN_STAGES.has(stage)) tags['diagnostic.stage'] = stage;
    const d = event.extra?.duration_ms;
    if (typeof d === 'number' && Number.isSafeInteger(d) && d >= 0) extra.duration_ms = d;
  }
  const out: RawEvent = {
    event_id: event.event_id,
    timestamp: event.timestamp,
    level: event.level,
    platform: event.platform,
    release: event.release,
    environment: event.environment,
    sdk: event.sdk,
    tags,
    extra,
  };
  if (code) out.fingerprint = ['tavlo', code];
  const values = event.exception?.values ?? [];
  out.exception = {
    values: values.map((v) => ({
      type: v.type && KNOWN_EXCEPTION_TYPES.has(v.type) ? v.type : 'Error',
      value: code ? DIAGNOSTIC_MESSAGES[code] : WITHHELD_MESSAGE,
      mechanism: {type: v.mechanism?.type, handled: v.mechanism?.handled},
      stacktrace: {
        frames: (v.stacktrace?.frames ?? []).flatMap((f) => {
          const filename = f.filename ? frameFileName(f.filename) : null;
          return filename
            ? [{filename, function: f.function, lineno: f.lineno, colno: f.colno, in_app: f.in_app}]
            : [];
        }),
      },
    })),
  };
  return out;
}

// The active client's sender; none is active unless an endpoint is configured and a transport
// was installed for it.
let sender: ((event: RawEvent) => void) | null = null;

export function initDiagnostics(
  config: DiagnosticsConfig = DIAGNOSTICS_CONFIG,
  transport?: (event: RawEvent) => void,
): boolean {
  try {
    if (!shouldStart(config, sender !== null) || !transport) return false;
    sender = (event) => transport(sanitizeErrorEvent(event));
    return true;
  } catch {
    console.warn('App diagnostics could not be initialized');
    return false;
  }
}

// Never fails; does nothing while no client is active.
export function reportDiagnostic(code: DiagnosticCode, stage?: string, durationMs?: number): void {
  if (!sender) return;
  try {
    const tags: Record<string, unknown> = {'diagnostic.code': code};
    if (stage !== undefined) tags['diagnostic.stage'] = stage;
    sender({
      level: 'error',
      timestamp: Date.now() / 1000,
      tags,
      extra: durationMs === undefined ? {} : {duration_ms: durationMs},
      exception: {
        values: [
          {
            type: 'Error',
            value: DIAGNOSTIC_MESSAGES[code],
            mechanism: {type: 'generic', handled: true},
          },
        ],
      },
    });
  } catch {
    /* diagnostics never fail the UI */
  }
}

export function resetDiagnosticsForTests() {
  sender = null;
}
