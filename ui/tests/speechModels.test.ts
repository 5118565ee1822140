import {describe, expect, it} from 'vitest';
import {
  checkCatalogue,
  formatModelSize,
  INVALID_CATALOGUE,
  INVALID_CHOICE,
  speechModelCommands,
} from '../src/lib/mobile/speech/catalogue';
import {SpeechModels} from '../src/lib/mobile/speech/models.svelte';
import type {DictationModelCatalogue} from '../src/lib/ipc/types';
import {FakeDictation, model} from './fakeDictation';

const settle = async () => {
  for (let i = 0; i < 20; i++) await Promise.resolve();
};

const catalogue = (patch: Partial<DictationModelCatalogue> = {}): DictationModelCatalogue => ({
  selectedId: 'base',
  language: 'en',
  busy: false,
  models: [
    model('base', {downloaded: true}),
    model('multi-id', {languageOptions: ['id'], supportsIndonesian: true}),
  ],
  ...patch,
});

function setup() {
  const service = new FakeDictation();
  const manage = {allowed: true};
  const models = new SpeechModels({
    native: speechModelCommands(service.native.access.client),
    canManageModels: () => manage.allowed,
  });
  return {service, models, manage};
}

// The dialog open over the default catalogue.
async function shown() {
  const t = setup();
  t.service.catalogue = catalogue();
  await t.models.show();
  return t;
}

describe('catalogue check', () => {
  const names = (n: number) => Array.from({length: n}, (_, i) => 'm'.padEnd(i + 2, 'x'));
  it.each<[string, unknown]>([
    ['not an object', []],
    ['nine models', catalogue({models: names(9).map((id, i) => model(i === 0 ? 'base' : id))})],
    ['no models', catalogue({models: []})],
    ['duplicate ids', catalogue({models: [model('base'), model('base')]})],
    ['selectedId not listed', catalogue({selectedId: 'gone'})],
    ['language not offered by the selected model', catalogue({language: 'id'})],
    ['unknown language', catalogue({language: 'de'})],
    ['busy missing', {...catalogue(), busy: undefined}],
    ['Indonesian without "id"', catalogue({models: [model('base', {supportsIndonesian: true})]})],
    [
      '"id" without Indonesian',
      catalogue({models: [model('base', {languageOptions: ['id', 'en']})]}),
    ],
    ['bytes 0', catalogue({models: [model('base', {bytes: 0})]})],
    ['bytes 200,000,001', catalogue({models: [model('base', {bytes: 200_000_001})]})],
    ['fractional bytes', catalogue({models: [model('base', {bytes: 1.5})]})],
    ['empty name', catalogue({models: [model('base', {name: ''})]})],
    ['81-character name', catalogue({models: [model('base', {name: 'n'.repeat(81)})]})],
    ['repeated language', catalogue({models: [model('base', {languageOptions: ['en', 'en']})]})],
    [
      'four languages',
      catalogue({
        models: [
          model('base', {languageOptions: ['auto', 'en', 'id', 'en'], supportsIndonesian: true}),
        ],
      }),
    ],
    ['a bad model id', catalogue({selectedId: 'Base', models: [model('Base')]})],
    [
      'downloaded missing',
      catalogue({models: [{...model('base'), downloaded: undefined as unknown as boolean}]}),
    ],
  ])('refuses %s', (_, answer) => {
    expect(() => checkCatalogue(answer)).toThrow(INVALID_CATALOGUE);
  });

  it('takes the limits', () => {
    const edge = catalogue({
      models: [
        model('base', {bytes: 200_000_000, name: 'n'.repeat(80)}),
        ...names(7).map((id) => model(id, {bytes: 1, name: 'x'})),
      ],
    });
    expect(checkCatalogue(edge)).toBe(edge);
  });

  it('reads sizes in megabytes with one decimal', () => {
    expect(formatModelSize(2_500_000)).toBe('2.5 MB');
    expect(formatModelSize(1)).toBe('0.0 MB');
    expect(formatModelSize(200_000_000)).toBe('200.0 MB');
  });
});

describe('model choice check', () => {
  it.each(['Base', 'base2', 'base-', '-base', 'a--b', '', 'a'.repeat(49)])(
    'refuses the id %j before invoking anything',
    async (id) => {
      const {service} = setup();
      const native = speechModelCommands(service.native.access.client);
      await expect(native.download(id)).rejects.toThrow(INVALID_CHOICE);
      await expect(native.select(id, 'auto')).rejects.toThrow(INVALID_CHOICE);
      expect(service.names()).toEqual([]);
    },
  );

  it('refuses an unknown language and passes a 48-character id', async () => {
    const {service} = setup();
    const native = speechModelCommands(service.native.access.client);
    await expect(native.select('base', 'de')).rejects.toThrow(INVALID_CHOICE);
    expect(service.names()).toEqual([]);
    service.catalogue = catalogue({
      selectedId: 'a'.repeat(48),
      language: 'auto',
      models: [model('a'.repeat(48))],
    });
    await native.select('a'.repeat(48), 'auto');
    expect(service.native.calls).toEqual([
      {command: 'select_dictation_model', input: {modelId: 'a'.repeat(48), language: 'auto'}},
    ]);
  });
});

describe('speech models controller', () => {
  it('loads the catalogue and takes the selected model as the candidate', async () => {
    const {service, models} = await shown();
    expect(models.open).toBe(true);
    expect(models.phase).toBe('idle');
    expect(models.candidateId).toBe('base');
    expect(models.language).toBe('en');
    expect(models.candidateSelected).toBe(true);
    expect(models.canSelect).toBe(false);
    expect(service.names()).toEqual(['dictation_models']);
  });

  it('resets the language to auto for another model and restores it for the selected one', async () => {
    const {service, models} = await shown();
    models.choose('multi-id');
    expect(models.language).toBe('auto');
    expect(models.canDownload).toBe(true);
    models.chooseLanguage('id');
    expect(models.language).toBe('id');
    models.chooseLanguage('en'); // not offered by this model
    expect(models.language).toBe('id');
    models.choose('base');
    expect(models.language).toBe('en');
    models.choose('nothing');
    expect(models.candidateId).toBe('base');
  });

  it('keeps the candidate through a download, then selects it', async () => {
    const {service, models} = await shown();
    models.choose('multi-id');
    models.chooseLanguage('id');
    const downloading = models.download();
    expect(models.phase).toBe('downloading');
    await downloading;
    expect(models.candidateId).toBe('multi-id');
    expect(models.language).toBe('id');
    expect(models.candidate?.downloaded).toBe(true);
    expect(models.canSelect).toBe(true);
    await models.select();
    expect(models.catalogue?.selectedId).toBe('multi-id');
    expect(models.candidateSelected).toBe(true);
    expect(service.native.calls.slice(1)).toEqual([
      {command: 'download_dictation_model', input: {modelId: 'multi-id'}},
      {command: 'select_dictation_model', input: {modelId: 'multi-id', language: 'id'}},
    ]);
  });

  it('shows a refused catalogue as the error and keeps the previous one', async () => {
    const {service, models} = await shown();
    service.script('dictation_models', {answer: catalogue({selectedId: 'gone'})});
    await models.reload();
    expect(models.error).toBe(INVALID_CATALOGUE);
    expect(models.catalogue?.selectedId).toBe('base');
    expect(models.phase).toBe('idle');
  });

  it('is not editable while dictation may not manage models or the service is busy', async () => {
    const {service, models, manage} = setup();
    service.catalogue = catalogue({busy: true});
    await models.show();
    expect(models.editable).toBe(false);
    service.catalogue = catalogue();
    await models.reload();
    manage.allowed = false;
    expect(models.editable).toBe(false);
    models.choose('multi-id');
    expect(models.candidateId).toBe('base');
  });

  it('closing during a download cancels, waits for the download and cancels again', async () => {
    const {service, models} = await shown();
    models.choose('multi-id');
    const release = service.hold('download_dictation_model');
    void models.download();
    await settle();
    const closing = models.close();
    expect(models.phase).toBe('canceling');
    await settle();
    expect(service.count('cancel_dictation')).toBe(1);
    expect(models.open).toBe(true);
    release();
    await closing;
    expect(service.names()).toEqual([
      'dictation_models',
      'download_dictation_model',
      'cancel_dictation',
      'cancel_dictation',
    ]);
    expect(models.open).toBe(false);
    expect(models.phase).toBe('idle');
    // The download's late answer was ignored.
    expect(models.catalogue?.models[1].downloaded).toBe(false);
  });

  it('a failed cancel blocks until Retry cancellation succeeds', async () => {
    const {service, models} = await shown();
    models.choose('multi-id');
    const release = service.hold('download_dictation_model');
    void models.download();
    service.script('cancel_dictation', {answer: {state: 'ready'}}, {fail: 'stuck'});
    const closing = models.close();
    release();
    await closing;
    expect(models.phase).toBe('blocked');
    expect(models.open).toBe(true);
    expect(models.error).toBe('Could not cancel model setup: stuck');
    expect(models.busy).toBe(true);
    await models.show();
    await models.reload();
    expect(service.count('dictation_models')).toBe(1);
    await models.close();
    expect(models.phase).toBe('idle');
    expect(models.open).toBe(false);
  });

  it('closes at once while loading, and the late answer is dropped', async () => {
    const {service, models} = setup();
    const release = service.hold('dictation_models');
    const loading = models.show();
    await models.close();
    expect(models.open).toBe(false);
    expect(service.count('cancel_dictation')).toBe(0);
    release();
    await loading;
    expect(models.phase).toBe('idle');
    expect(models.catalogue).toBe(null);
  });
});
