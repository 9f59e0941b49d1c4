// The live view of z4817 serve: every channel of every board, its picture polled one request at
// a time, its state once a second, and its settings sent to the service with the run's token.
// What the page shows is also kept in window.z4817View, plain data for scripts and tests.
'use strict';

(() => {
  const STATE_PERIOD_MS = 1000;  // /api/state while the tab is visible
  const RETRY_MS = 1000;         // after a failed request, before the next one
  const MIN_WAIT_MS = 8;         // the shortest pause between two picture requests
  const IDLE_WAIT_MS = 500;      // a channel that streams nothing is asked this seldom
  const FORMATS = ['UYVY', 'YUY2', 'YV16', 'Y800', 'MJPG', 'RGB24', 'RGB32'];
  const SIZES = {
    NTSC: [[640, 480], [640, 240], [320, 240]],
    PAL: [[704, 576], [704, 288], [352, 288]],
  };
  const DECIMATIONS = [1, 2, 3, 5];
  const STANDARDS = ['NTSC', 'PAL'];

  const tokenMeta = document.querySelector('meta[name="z4817-token"]');
  const token = tokenMeta ? tokenMeta.content : '';

  // The page's state, for scripts and tests. cells: "B/C" -> what that cell shows.
  const view = {
    state: null,           // the last /api/state answer
    service: '',           // '' while the service answers, else why not
    cells: {},
    requests: { frame: 0, state: 0, post: 0 },
  };
  window.z4817View = view;

  const boardsElement = document.getElementById('boards');
  const serviceElement = document.getElementById('service');
  const cells = new Map();   // "B/C" -> Cell
  const boards = new Map();  // board number -> { section, message, present }
  let layoutKey = '';
  let stateTimer = 0;
  let stateInFlight = false;

  const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
  const visible = () => document.visibilityState !== 'hidden';

  function element(tag, attributes = {}, ...children) {
    const e = document.createElement(tag);
    for (const [name, value] of Object.entries(attributes)) {
      if (name === 'text') e.textContent = value;
      else if (name === 'className') e.className = value;
      else e.setAttribute(name, value);
    }
    for (const child of children) if (child) e.append(child);
    return e;
  }

  // The service's own sentence for a refused request, else its status line.
  async function errorText(response) {
    try {
      const body = await response.json();
      if (body && typeof body.error === 'string' && body.error) return body.error;
    } catch (_) { /* not JSON: fall back to the status */ }
    return `the service answered ${response.status} ${response.statusText}`.trim();
  }

  async function post(path, body) {
    view.requests.post++;
    let response;
    try {
      response = await fetch(path, {
        method: 'POST',
        headers: { 'Content-Type': 'application/json', 'X-Z4817-Token': token },
        body: JSON.stringify(body),
        cache: 'no-store',
      });
    } catch (_) {
      throw new Error('the service does not answer');
    }
    if (!response.ok) throw new Error(await errorText(response));
    return response.json();
  }

  function formatRate(rate) {
    return typeof rate === 'number' && isFinite(rate) ? rate.toFixed(2) : '–';
  }

  function describeStatus(status) {
    if (!status) return 'status unknown';
    const parts = [];
    if (status.standard) parts.push(status.standard);
    if (status.lines) parts.push(`${status.lines} lines`);
    parts.push(status.signal_locked ? 'signal locked' : 'no signal lock');
    return parts.join(', ');
  }

  // One channel's cell: its picture loop, its figures and its settings.
  class Cell {
    constructor(board, channel) {
      this.board = board;
      this.channel = channel;
      this.key = `${board}/${channel}`;
      this.after = 0;          // the newest frame number shown
      this.present = false;    // its board is there (from the state)
      this.pumping = false;    // a picture loop runs (at most one request in flight)
      this.url = '';           // the object URL of the picture shown
      this.channelState = null;
      this.enabled = true;     // its settings take input (its board is there)
      this.info = {
        board, channel, label: '', frame: 0, width: 0, height: 0, picture: false,
        present: false, message: '', owner: '', recording: '', file: '', errors: {},
      };
      view.cells[this.key] = this.info;
      this.build();
    }

    build() {
      const id = `c${this.board}-${this.channel}`;
      this.root = element('section', {
        className: 'cell', 'data-board': this.board, 'data-channel': this.channel,
        'data-frame': 0, 'data-picture': 'none', 'aria-labelledby': `${id}-label`,
      });
      this.label = element('h3', { id: `${id}-label`, text: `board ${this.board} channel ${this.channel}` });
      this.owner = element('span', { className: 'owner' });
      this.root.append(element('header', {}, this.label, this.owner));

      this.img = element('img', { alt: `board ${this.board} channel ${this.channel}` });
      this.img.hidden = true;
      this.nopicture = element('div', { className: 'nopicture', role: 'status', text: 'no picture yet' });
      this.root.append(element('div', { className: 'picture' }, this.img, this.nopicture));

      this.frameText = element('span', { className: 'frame', text: 'frame –' });
      this.rateText = element('span', { className: 'rate' });
      this.droppedText = element('span', { className: 'dropped' });
      this.figures = element('p', { className: 'figures' }, this.frameText, ' · ', this.rateText, ' · ',
        this.droppedText);
      this.status = element('p', { className: 'status' });
      this.channelError = element('p', { className: 'error', role: 'alert' });
      this.pictureError = element('p', { className: 'error', role: 'alert', 'data-error-for': 'picture' });
      this.root.append(this.figures, this.status, this.channelError, this.pictureError);

      this.buildStream();
      this.controls = element('div', { className: 'controls' });
      this.controlRows = new Map();
      this.root.append(this.controls);
      this.buildButtons();
    }

    errorSlot(name) {
      return element('span', { className: 'error', role: 'alert', 'data-error-for': name });
    }

    setError(name, text) {
      const slot = this.root.querySelector(`[data-error-for="${name}"]`);
      if (slot) slot.textContent = text || '';
      if (text) this.info.errors[name] = text;
      else delete this.info.errors[name];
    }

    buildStream() {
      const form = element('form', { className: 'stream' });
      this.standardSelect = element('select', { name: 'standard', 'aria-label': 'video standard' });
      for (const s of STANDARDS) this.standardSelect.append(element('option', { value: s, text: s }));
      this.standardSelect.addEventListener('change', () => this.sendStandard());

      this.formatSelect = element('select', { name: 'format', 'aria-label': 'format' });
      for (const f of FORMATS) this.formatSelect.append(element('option', { value: f, text: f }));
      this.sizeSelect = element('select', { name: 'size', 'aria-label': 'size' });
      this.decimationSelect = element('select', { name: 'decimation', 'aria-label': 'frames kept' });
      for (const d of DECIMATIONS) {
        this.decimationSelect.append(element('option', { value: d, text: d === 1 ? 'every frame' : `1 in ${d}` }));
      }
      // A choice not yet sent stays as the user left it while the state comes in.
      for (const select of [this.formatSelect, this.sizeSelect, this.decimationSelect]) {
        select.addEventListener('change', () => { this.streamChosen = true; });
      }
      const apply = element('button', { type: 'submit', name: 'apply', text: 'stream' });
      form.addEventListener('submit', (event) => { event.preventDefault(); this.sendStream(); });

      form.append(
        element('div', { className: 'row' }, element('label', { text: 'standard ' }, this.standardSelect),
          this.errorSlot('standard')),
        element('div', { className: 'row' }, this.formatSelect, this.sizeSelect, this.decimationSelect, apply,
          this.errorSlot('stream')));
      this.root.append(form);
      this.fillSizes('NTSC');
    }

    fillSizes(standard) {
      const sizes = SIZES[standard] || SIZES.NTSC;
      const chosen = this.sizeSelect.value;
      this.sizeSelect.replaceChildren(...sizes.map(([w, h]) => element('option', { value: `${w}x${h}`, text: `${w}×${h}` })));
      if (sizes.some(([w, h]) => `${w}x${h}` === chosen)) this.sizeSelect.value = chosen;
      this.sizeStandard = standard;
    }

    buildButtons() {
      this.snapshotButton = element('button', { type: 'button', name: 'snapshot', text: 'snapshot' });
      this.recordButton = element('button', { type: 'button', name: 'record', text: 'record' });
      this.fileText = element('output', { className: 'file' });
      this.snapshotButton.addEventListener('click', () => this.snapshot());
      this.recordButton.addEventListener('click', () => this.record());
      this.root.append(element('div', { className: 'row buttons' }, this.snapshotButton, this.recordButton,
        this.fileText, this.errorSlot('snapshot'), this.errorSlot('record')));
    }

    showFile(file) {
      this.fileText.textContent = file || '';
      this.info.file = file || '';
    }

    async snapshot() {
      this.snapshotButton.disabled = true;
      try {
        const answer = await post('/api/snapshot', { board: this.board, channel: this.channel });
        this.setError('snapshot', '');
        this.showFile(answer.file);
      } catch (e) {
        this.setError('snapshot', e.message);
      } finally {
        this.snapshotButton.disabled = false;
      }
    }

    async record() {
      const action = this.info.recording ? 'stop' : 'start';
      this.recordButton.disabled = true;
      try {
        const answer = await post('/api/record', { board: this.board, channel: this.channel, action });
        this.setError('record', '');
        this.showFile(answer.file);
        this.showRecording(action === 'start' ? answer.file : '');
      } catch (e) {
        this.setError('record', e.message);
      } finally {
        this.recordButton.disabled = false;
      }
    }

    showRecording(file) {
      this.info.recording = file || '';
      this.recordButton.textContent = file ? 'stop recording' : 'record';
      this.recordButton.classList.toggle('recording', Boolean(file));
    }

    async sendStandard() {
      const standard = this.standardSelect.value;
      this.standardSelect.disabled = true;
      try {
        const answer = await post('/api/standard', { board: this.board, channel: this.channel, standard });
        this.setError('standard', '');
        this.fillSizes(answer.standard || standard);
        refreshState();
      } catch (e) {
        this.setError('standard', e.message);
        if (this.channelState) this.standardSelect.value = this.channelState.standard;
      } finally {
        this.standardSelect.disabled = false;
      }
    }

    async sendStream() {
      const [width, height] = this.sizeSelect.value.split('x').map(Number);
      const request = {
        board: this.board, channel: this.channel, format: this.formatSelect.value,
        width, height, decimation: Number(this.decimationSelect.value),
      };
      this.streamPending = true;
      try {
        const stream = await post('/api/stream', request);
        this.setError('stream', '');
        this.streamChosen = false;
        if (this.channelState) this.channelState.stream = stream;
        this.showStream(stream);
        refreshState();
      } catch (e) {
        this.setError('stream', e.message);
      } finally {
        this.streamPending = false;
      }
    }

    showStream(stream) {
      if (!stream || this.streamPending || this.streamChosen) return;
      if (FORMATS.includes(stream.format)) this.formatSelect.value = stream.format;
      const size = `${stream.width}x${stream.height}`;
      if ([...this.sizeSelect.options].some((o) => o.value === size)) this.sizeSelect.value = size;
      if (DECIMATIONS.includes(stream.decimation)) this.decimationSelect.value = String(stream.decimation);
    }

    // One slider per control, with the driver's range and default.
    showControls(controls) {
      const names = controls.map((c) => c.name).join(',');
      if (names !== this.controlNames) {
        this.controls.replaceChildren();
        this.controlRows.clear();
        for (const control of controls) this.addControl(control);
        this.controlNames = names;
      }
      for (const control of controls) {
        const row = this.controlRows.get(control.name);
        row.control = control;
        row.input.min = control.min;
        row.input.max = control.max;
        row.input.step = control.step || 1;
        row.reset.title = `back to ${control.default}`;
        // A slider being moved or waiting for its answer keeps the user's value.
        if (document.activeElement !== row.input && !row.sending && row.wanted === null) {
          row.input.value = control.value;
          row.output.textContent = control.value;
        }
      }
    }

    addControl(control) {
      const id = `c${this.board}-${this.channel}-${control.name}`;
      const input = element('input', { type: 'range', id, name: control.name, min: control.min,
        max: control.max, step: control.step || 1, value: control.value });
      const output = element('output', { for: id, text: control.value });
      const reset = element('button', { type: 'button', name: `reset-${control.name}`, text: 'reset',
        title: `back to ${control.default}` });
      const row = { control, input, output, reset, sending: false, wanted: null };
      input.addEventListener('input', () => { output.textContent = input.value; this.sendControl(row, Number(input.value)); });
      reset.addEventListener('click', () => {
        input.value = row.control.default;
        output.textContent = input.value;
        this.sendControl(row, Number(row.control.default));
      });
      this.controlRows.set(control.name, row);
      this.controls.append(element('div', { className: 'row control', 'data-control': control.name },
        element('label', { for: id, text: control.name }), input, output, reset, this.errorSlot(control.name)));
    }

    // At most one request per slider in flight; the newest value goes when it comes back.
    async sendControl(row, value) {
      row.wanted = value;
      if (row.sending) return;
      row.sending = true;
      try {
        while (row.wanted !== null) {
          const next = row.wanted;
          row.wanted = null;
          try {
            const answer = await post('/api/control', { board: this.board, channel: this.channel,
              name: row.control.name, value: next });
            this.setError(row.control.name, '');
            row.control.value = answer.value;
            if (row.wanted === null && document.activeElement !== row.input) {
              row.input.value = answer.value;
              row.output.textContent = answer.value;
            }
          } catch (e) {
            this.setError(row.control.name, e.message);
          }
        }
      } finally {
        row.sending = false;
      }
    }

    // From /api/state.
    update(boardState, channelState) {
      this.channelState = channelState;
      // Numbers that went back (a service started again behind the page) start the count anew.
      if (typeof channelState.frame === 'number' && channelState.frame < this.after) this.after = 0;
      const present = Boolean(boardState.present);
      const message = present ? '' : (boardState.message || `board ${this.board} is not present`);
      this.info.label = channelState.label || '';
      this.info.owner = channelState.owner || '';
      this.info.rate = channelState.rate;
      this.info.dropped = channelState.dropped;
      this.info.status = channelState.status || null;
      this.info.stream = channelState.stream || null;
      const place = `board ${this.board} channel ${this.channel}`;
      const label = channelState.label || '';
      this.label.textContent = !label || label === place ? place : `${label} (${place})`;
      this.owner.textContent = channelState.owner === 'client' ? 'held by another client'
        : channelState.owner === 'none' ? 'not streaming' : '';
      if (!this.info.picture && present) this.frameText.textContent = `frame ${channelState.frame ?? '–'}`;
      this.rateText.textContent = `${formatRate(channelState.rate)} frames/s`;
      this.droppedText.textContent = `${channelState.dropped ?? 0} dropped`;
      this.status.textContent = describeStatus(channelState.status);
      this.channelError.textContent = channelState.error || '';

      const standard = channelState.standard || (channelState.status && channelState.status.standard) || 'NTSC';
      if (document.activeElement !== this.standardSelect && !this.standardSelect.disabled) {
        this.standardSelect.value = standard;
      }
      if (this.sizeStandard !== standard) {
        this.fillSizes(standard);
        this.streamChosen = false;
      }
      this.showStream(channelState.stream);
      this.showControls(channelState.controls || []);
      if (!this.recordButton.disabled) this.showRecording(channelState.recording || '');

      this.setPresent(present, message);
    }

    setPresent(present, message) {
      this.info.present = present;
      this.info.message = message;
      this.root.classList.toggle('gone', !present);
      // A board that is gone takes no settings; its figures are the last it had.
      if (this.info.present !== this.enabled) {
        this.enabled = this.info.present;
        for (const e of this.root.querySelectorAll('input, select, button')) e.disabled = !present;
      }
      if (!present) {
        this.frameText.textContent = 'no picture';
        this.present = false;
        this.clearPicture(message);
        return;
      }
      const wasPresent = this.present;
      this.present = true;
      if (!wasPresent && !this.info.picture) this.nopicture.textContent = 'waiting for a frame';
      this.pump();
    }

    // No stale picture: a board or service gone leaves the cell empty with the reason.
    clearPicture(reason) {
      this.img.hidden = true;
      this.img.removeAttribute('src');
      if (this.url) URL.revokeObjectURL(this.url);
      this.url = '';
      this.info.picture = false;
      this.info.width = 0;
      this.info.height = 0;
      this.root.dataset.picture = 'none';
      this.nopicture.hidden = false;
      this.nopicture.textContent = reason;
    }

    async showPicture(blob, number) {
      const url = URL.createObjectURL(blob);
      const img = this.img;
      img.src = url;
      try {
        await img.decode();
      } catch (_) {
        URL.revokeObjectURL(url);
        throw new Error(`frame ${number} could not be shown`);
      }
      // The board may have gone while the picture was on its way.
      if (!this.present || img.src !== url) {
        if (img.src === url) img.removeAttribute('src');
        URL.revokeObjectURL(url);
        return;
      }
      if (this.url) URL.revokeObjectURL(this.url);
      this.url = url;
      img.hidden = false;
      this.nopicture.hidden = true;
      this.after = number;
      Object.assign(this.info, { frame: number, width: img.naturalWidth, height: img.naturalHeight, picture: true });
      this.root.dataset.frame = number;
      this.frameText.textContent = `frame ${number}`;
      this.root.dataset.picture = 'live';
      this.root.dataset.width = img.naturalWidth;
      this.root.dataset.height = img.naturalHeight;
    }

    frameInterval() {
      const stream = this.channelState && this.channelState.stream;
      const rate = stream && stream.rate > 0 ? stream.rate : 30;
      return 1000 / rate;
    }

    wantsPictures() {
      return this.present && visible() && !view.service && cells.get(this.key) === this;
    }

    // The picture loop: one request at a time, paced by the stream's rate; it ends while the tab
    // is hidden, the board is gone or the service does not answer, and the state loop restarts it.
    async pump() {
      if (this.pumping) return;
      this.pumping = true;
      try {
        while (this.wantsPictures()) {
          let wait;
          const started = performance.now();
          try {
            view.requests.frame++;
            const response = await fetch(
              `/api/frame?board=${this.board}&channel=${this.channel}&after=${this.after}`, { cache: 'no-store' });
            if (response.status === 200) {
              const number = Number(response.headers.get('X-Frame-Number'));
              const blob = await response.blob();
              if (!Number.isSafeInteger(number) || number <= this.after) {
                throw new Error(`the service sent frame ${response.headers.get('X-Frame-Number')} after ${this.after}`);
              }
              await this.showPicture(blob, number);
              this.setError('picture', '');
              wait = this.frameInterval() * 0.75 - (performance.now() - started);
            } else if (response.status === 204) {
              wait = this.channelState && this.channelState.owner === 'none'
                ? IDLE_WAIT_MS : this.frameInterval() / 4;
            } else if (response.status === 503) {
              const why = await errorText(response);
              this.present = false;
              this.clearPicture(why);
              this.info.message = why;
              break;
            } else {
              this.setError('picture', await errorText(response));
              wait = RETRY_MS;
            }
          } catch (e) {
            if (e instanceof TypeError) {
              serviceGone();
              break;
            }
            this.setError('picture', e.message);
            wait = RETRY_MS;
          }
          await sleep(Math.max(MIN_WAIT_MS, wait));
        }
      } finally {
        this.pumping = false;
      }
    }
  }

  function serviceGone() {
    if (view.service) return;
    view.service = 'the service does not answer';
    serviceElement.textContent = `${view.service}; trying again every second`;
    serviceElement.hidden = false;
    for (const cell of cells.values()) cell.clearPicture(view.service);
  }

  function serviceBack() {
    if (!view.service) return;
    view.service = '';
    serviceElement.hidden = true;
    serviceElement.textContent = '';
  }

  // Builds the boards and cells when the set of channels changes, then updates every cell.
  function showState(state) {
    view.state = state;
    const list = Array.isArray(state.boards) ? state.boards : [];
    const key = list.map((b) => `${b.board}:${(b.channels || []).map((c) => c.channel).join('.')}`).join(';');
    if (key !== layoutKey) {
      layoutKey = key;
      boardsElement.replaceChildren();
      boards.clear();
      const old = new Map(cells);
      cells.clear();
      for (const boardState of list) {
        const heading = element('h2', { text: `board ${boardState.board}` });
        const serial = element('span', { className: 'serial' });
        const message = element('p', { className: 'message', role: 'alert' });
        message.hidden = true;
        const grid = element('div', { className: 'cells' });
        const section = element('section', { className: 'board', 'data-board': boardState.board },
          element('header', {}, heading, serial), message, grid);
        boards.set(boardState.board, { section, message, serial });
        for (const channelState of boardState.channels || []) {
          const k = `${boardState.board}/${channelState.channel}`;
          const cell = old.get(k) || new Cell(boardState.board, channelState.channel);
          old.delete(k);
          cells.set(k, cell);
          grid.append(cell.root);
        }
        boardsElement.append(section);
      }
      for (const [k, cell] of old) {
        cell.present = false;
        cell.clearPicture('gone');
        delete view.cells[k];
      }
      if (!list.length) boardsElement.append(element('p', { className: 'message', text: 'The service has no boards.' }));
    }
    for (const boardState of list) {
      const board = boards.get(boardState.board);
      board.serial.textContent = boardState.serial ? `serial ${boardState.serial}` : '';
      const present = Boolean(boardState.present);
      board.section.classList.toggle('gone', !present);
      board.section.dataset.present = present;
      board.message.hidden = present;
      board.message.textContent = present ? '' : (boardState.message || `board ${boardState.board} is not present`);
      for (const channelState of boardState.channels || []) {
        cells.get(`${boardState.board}/${channelState.channel}`).update(boardState, channelState);
      }
    }
  }

  async function refreshState() {
    if (stateInFlight) return;
    stateInFlight = true;
    try {
      view.requests.state++;
      const response = await fetch('/api/state', { cache: 'no-store' });
      if (!response.ok) throw new Error(await errorText(response));
      const state = await response.json();
      serviceBack();
      showState(state);
    } catch (e) {
      if (e instanceof TypeError) serviceGone();
      else {
        serviceElement.textContent = e.message;
        serviceElement.hidden = false;
      }
    } finally {
      stateInFlight = false;
    }
  }

  function scheduleState() {
    clearTimeout(stateTimer);
    stateTimer = 0;
    if (!visible()) return;
    stateTimer = setTimeout(async () => {
      await refreshState();
      scheduleState();
    }, STATE_PERIOD_MS);
  }

  // A hidden tab asks for nothing; coming back it catches up at once.
  document.addEventListener('visibilitychange', () => {
    if (!visible()) {
      clearTimeout(stateTimer);
      stateTimer = 0;
      return;
    }
    refreshState().then(() => {
      for (const cell of cells.values()) if (cell.present) cell.pump();
      scheduleState();
    });
  });

  if (!/^[0-9a-f]{32}$/i.test(token)) {
    serviceElement.textContent = 'This page was not served by z4817 serve: it has no token, so nothing can be changed.';
    serviceElement.hidden = false;
  }
  refreshState().then(scheduleState);
})();
