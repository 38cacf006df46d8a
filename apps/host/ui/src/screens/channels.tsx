import { useState } from "preact/hooks";
import { adminApi } from "../commands";
import { Button, EmptyNote, Field, Section, Select, Spinner, TextInput } from "../components";
import { failureText, type ScreenContext } from "../context";
import { ask } from "../dialog";
import { channelKindIcon, channelKindLabel, channelKinds, groupChannels, swapPositions, type Positioned } from "../display";
import { listPollMs, useLatest, usePoll } from "./use_poll";

interface Channel extends Positioned {
  kind: string;
  topic: string;
  categoryId: string | null;
}

interface ChannelEdit {
  id: string;
  name: string;
  kind: string;
  topic: string;
}

// The whole channel as the server takes it, with the given fields changed.
const channelBody = (c: Channel, changes: Partial<Channel>) => ({
  name: c.name,
  kind: c.kind,
  categoryId: c.categoryId ?? null,
  topic: c.topic ?? "",
  position: c.position,
  ...changes,
});

const kindOptions = () =>
  channelKinds.map((k) => (
    <option value={k}>
      {channelKindIcon(k)} {channelKindLabel(k)}
    </option>
  ));

export function Channels({ ctx }: { ctx: ScreenContext }) {
  const [channels, setChannels] = useState<Channel[]>([]);
  const [categories, setCategories] = useState<Positioned[]>([]);
  const [loaded, setLoaded] = useState(false);
  const [newName, setNewName] = useState("");
  const [newKind, setNewKind] = useState("text");
  const [newCategory, setNewCategory] = useState("");
  const [newCategoryName, setNewCategoryName] = useState("");
  const [editing, setEditing] = useState<ChannelEdit | null>(null);
  const [renaming, setRenaming] = useState<{ id: string; name: string } | null>(null);

  const latest = useLatest();
  const load = async () => {
    if (!ctx.running) return;
    const current = latest();
    try {
      const r = (await adminApi.channels()) as { channels: Channel[]; categories: Positioned[] };
      if (!alive.current || !current()) return;
      setChannels(r.channels ?? []);
      setCategories(r.categories ?? []);
    } catch {
      // The old lists stay.
    }
    if (alive.current && current()) setLoaded(true);
  };
  // Read again after every action and on a timer, for what others change.
  const alive = usePoll(load, listPollMs, [ctx.running]);

  // Runs the action; on success clears its form (before the reload, so what
  // is typed meanwhile stays), notes `done` and reloads; on failure notes its text.
  const act = async (action: () => Promise<unknown>, done?: string, cleared?: () => void): Promise<boolean> => {
    try {
      await action();
    } catch (e) {
      ctx.note(failureText(e));
      return false;
    }
    cleared?.();
    if (done !== undefined) ctx.note(done);
    await load();
    return true;
  };

  // The note names the move, so it never still reads an earlier action.
  const move = async (
    list: Positioned[],
    id: string,
    step: number,
    update: (id: string, position: number) => Promise<unknown>,
    done: string,
  ) => {
    const swaps = swapPositions(list, id, step);
    if (swaps.length === 0) return;
    const results = await Promise.allSettled(swaps.map((s) => update(s.id, s.position)));
    const failed = results.find((r): r is PromiseRejectedResult => r.status === "rejected");
    if (failed) return ctx.note(failureText(failed.reason));
    ctx.note(done);
    await load();
  };
  const upOrDown = (step: number) => (step < 0 ? "up" : "down");
  const channelTitle = (c: Channel) => `${channelKindIcon(c.kind)} ${c.name}`;
  const moveChannel = (list: Channel[], c: Channel, step: number) =>
    void move(list, c.id, step, (id, position) => updateChannel(id, { position }), `Channel ${channelTitle(c)} moved ${upOrDown(step)}.`);

  const byId = (id: string) => channels.find((c) => c.id === id)!;
  const updateChannel = (id: string, changes: Partial<Channel>) => adminApi.updateChannel(id, channelBody(byId(id), changes));
  const categoryById = (id: string) => categories.find((c) => c.id === id)!;
  const updateCategory = (id: string, changes: Partial<Positioned>) => {
    const c = categoryById(id);
    return adminApi.updateCategory(id, { name: c.name, position: c.position, ...changes });
  };
  const categoriesInOrder = [...categories].sort((a, b) => a.position - b.position);

  const createChannel = async () => {
    const name = newName.trim();
    if (name === "") return;
    const channel = { name, kind: newKind, categoryId: newCategory || null, topic: "", position: channels.length };
    await act(() => adminApi.createChannel(channel), `Channel ${channelKindIcon(newKind)} ${name} created.`, () => setNewName(""));
  };

  const createCategory = async () => {
    const name = newCategoryName.trim();
    if (name === "") return;
    await act(() => adminApi.createCategory({ name, position: categories.length }), `Category ${name} created.`, () =>
      setNewCategoryName(""),
    );
  };

  const saveEdit = async () => {
    if (!editing) return;
    const name = editing.name.trim();
    if (name === "") return ctx.note("A channel needs a name.");
    if (await act(() => updateChannel(editing.id, { name, kind: editing.kind, topic: editing.topic }), "Channel updated."))
      setEditing(null);
  };

  const saveRename = async () => {
    if (!renaming) return;
    const name = renaming.name.trim();
    if (name === "") return ctx.note("A category needs a name.");
    if (await act(() => updateCategory(renaming.id, { name }), "Category renamed.")) setRenaming(null);
  };

  const deleteChannel = async (c: Channel) => {
    if (!(await ask({ text: `Delete #${c.name} and its messages? This cannot be undone.`, confirm: "Delete", kind: "danger" }))) return;
    void act(() => adminApi.deleteChannel(c.id), "Channel deleted.");
  };

  const deleteCategory = async (c: Positioned) => {
    if (!(await ask({ text: `Delete the “${c.name}” category? Its channels become uncategorized.`, confirm: "Delete", kind: "danger" }))) return;
    void act(() => adminApi.deleteCategory(c.id), "Category deleted.");
  };

  const onKeys = (save: () => void, cancel?: () => void) => (e: KeyboardEvent) => {
    if (e.key === "Enter") save();
    else if (e.key === "Escape" && cancel) cancel();
  };

  if (!ctx.running)
    return (
      <div class="qv-screen">
        <h1 class="qv-heading">Channels</h1>
        <EmptyNote>Start the server to manage channels.</EmptyNote>
      </div>
    );

  const groups = groupChannels(categories, channels);

  const channelRow = (c: Channel, index: number, list: Channel[]) =>
    editing?.id === c.id ? (
      <div class="qv-row qv-channel-edit" role="group" aria-label={`Edit ${c.name}`}>
        <TextInput
          placeholder="name"
          value={editing.name}
          onInput={(e) => setEditing({ ...editing, name: e.currentTarget.value })}
        />
        <Select value={editing.kind} onChange={(e) => setEditing({ ...editing, kind: e.currentTarget.value })}>
          {kindOptions()}
        </Select>
        <TextInput
          placeholder="topic (optional)"
          maxLength={200}
          value={editing.topic}
          onInput={(e) => setEditing({ ...editing, topic: e.currentTarget.value })}
        />
        <Button kind="primary" onClick={() => void saveEdit()}>
          Save
        </Button>
        <Button kind="ghost" onClick={() => setEditing(null)}>
          Cancel
        </Button>
      </div>
    ) : (
      <div class="qv-row qv-channel" role="listitem" aria-label={c.name}>
        <span title={channelKindLabel(c.kind)}>{channelKindIcon(c.kind)}</span>
        <span class="qv-channel-name" title={c.name}>
          {c.name}
        </span>
        {c.topic && (
          <span class="qv-channel-topic qv-fine" title={c.topic}>
            {c.topic}
          </span>
        )}
        <Select
          title="Move to category"
          value={c.categoryId ?? ""}
          onChange={(e) => {
            const box = e.currentTarget;
            const to = categories.find((k) => k.id === box.value)?.name ?? "Uncategorized";
            void act(() => updateChannel(c.id, { categoryId: box.value || null }), `Channel ${channelTitle(c)} moved to ${to}.`).then((ok) => {
              if (!ok) box.value = c.categoryId ?? "";
            });
          }}
        >
          <option value="">Uncategorized</option>
          {categories.map((k) => (
            <option value={k.id}>{k.name}</option>
          ))}
        </Select>
        <Button kind="ghost" title="Move up" disabled={index === 0} onClick={() => moveChannel(list, c, -1)}>
          ↑
        </Button>
        <Button
          kind="ghost"
          title="Move down"
          disabled={index === list.length - 1}
          onClick={() => moveChannel(list, c, 1)}
        >
          ↓
        </Button>
        <Button kind="ghost" title="Edit channel" onClick={() => setEditing({ id: c.id, name: c.name, kind: c.kind, topic: c.topic ?? "" })}>
          ✎
        </Button>
        <Button kind="ghost" title="Delete channel" onClick={() => void deleteChannel(c)}>
          🗑
        </Button>
      </div>
    );

  const groupHeading = (category: Positioned | null, index: number) => {
    if (category === null) return <h3 class="qv-group-title">Uncategorized</h3>;
    if (renaming?.id === category.id)
      return (
        <div class="qv-row" role="group" aria-label={`Rename ${category.name}`}>
          <TextInput
            value={renaming.name}
            onInput={(e) => setRenaming({ ...renaming, name: e.currentTarget.value })}
            onKeyDown={onKeys(() => void saveRename(), () => setRenaming(null))}
          />
          <Button kind="primary" onClick={() => void saveRename()}>
            Save
          </Button>
          <Button kind="ghost" onClick={() => setRenaming(null)}>
            Cancel
          </Button>
        </div>
      );
    const moveCategory = (step: number) =>
      void move(
        categoriesInOrder,
        category.id,
        step,
        (id, position) => updateCategory(id, { position }),
        `Category ${category.name} moved ${upOrDown(step)}.`,
      );
    return (
      <div class="qv-row">
        <h3 class="qv-group-title">{category.name}</h3>
        <Button kind="ghost" title="Move category up" disabled={index === 0} onClick={() => moveCategory(-1)}>
          ↑
        </Button>
        <Button kind="ghost" title="Move category down" disabled={index >= categories.length - 1} onClick={() => moveCategory(1)}>
          ↓
        </Button>
        <Button kind="ghost" title="Rename category" onClick={() => setRenaming({ id: category.id, name: category.name })}>
          ✎
        </Button>
        <Button kind="ghost" title="Delete category" onClick={() => void deleteCategory(category)}>
          🗑
        </Button>
      </div>
    );
  };

  return (
    <div class="qv-screen">
      <h1 class="qv-heading">Channels</h1>
      <div class="qv-columns">
        <Section title="Structure" hint="Categories group channels. Reorder with the arrows; edit with the pencil.">
          {!loaded ? (
            <Spinner label="Loading channels…" />
          ) : channels.length === 0 && categories.length === 0 ? (
            <EmptyNote>No channels yet — create your first one on the right. A #general text channel is a good start.</EmptyNote>
          ) : (
            groups.map((g, i) => (
              <div class="qv-channel-group" role="list" aria-label={g.category?.name ?? "Uncategorized"}>
                {groupHeading(g.category, i)}
                {g.channels.length === 0 ? (
                  <EmptyNote>No channels here yet.</EmptyNote>
                ) : (
                  g.channels.map((c, j) => channelRow(c, j, g.channels))
                )}
              </div>
            ))
          )}
        </Section>
        <div>
          <Section title="New channel">
            <Field label="Name">
              <TextInput
                placeholder="general"
                value={newName}
                onInput={(e) => setNewName(e.currentTarget.value)}
                onKeyDown={onKeys(() => void createChannel())}
              />
            </Field>
            <Field label="Kind" hint="Text chats now; voice/tactical are structural and light up in the client with their surface.">
              <Select value={newKind} onChange={(e) => setNewKind(e.currentTarget.value)}>
                {kindOptions()}
              </Select>
            </Field>
            <Field label="Category">
              <Select value={newCategory} onChange={(e) => setNewCategory(e.currentTarget.value)}>
                <option value="">Uncategorized</option>
                {categories.map((k) => (
                  <option value={k.id}>{k.name}</option>
                ))}
              </Select>
            </Field>
            <Button kind="primary" onClick={() => void createChannel()}>
              Create channel
            </Button>
          </Section>
          <Section title="New category" hint="Group related channels (e.g. Operations, Social).">
            <div class="qv-row">
              <TextInput
                aria-label="New category name"
                placeholder="Operations"
                value={newCategoryName}
                onInput={(e) => setNewCategoryName(e.currentTarget.value)}
                onKeyDown={onKeys(() => void createCategory())}
              />
              <Button onClick={() => void createCategory()}>Add</Button>
            </div>
          </Section>
        </div>
      </div>
    </div>
  );
}
